// Compiled by the tests only, with clang's lock checks as errors: as it
// stands it compiles, and each BREACH_* case must fail to compile with the
// analysis's complaint (see CMakeLists.txt).
#include <map>
#include <memory>
#include <string>

#include "pkg/base/confined.hpp"

namespace {

class Owner {
 public:
  Owner() : seq_(base::Sequence::New()), onSeq_(*seq_) {}

  void Add(std::string key) {
    seq_->Post([this, key = std::move(key)] {
      onSeq_.AssertHere();
      ++counts_[key];
      dropEmpty();
    });
  }

  size_t Size() {
    return seq_->PostAndWait([this] {
      onSeq_.AssertHere();
      return counts_.size();
    });
  }

#if defined(BREACH_READ)
  size_t SizeOffSequence() { return counts_.size(); }
#elif defined(BREACH_WRITE)
  void ClearOffSequence() { counts_.clear(); }
#elif defined(BREACH_CALL)
  void DropOffSequence() { dropEmpty(); }
#elif defined(BREACH_POSTED)
  void AddUnasserted(std::string key) {
    seq_->Post([this, key = std::move(key)] { ++counts_[key]; });
  }
#endif

 private:
  void dropEmpty() REQUIRES(onSeq_) { counts_.erase(""); }

  const std::shared_ptr<base::Sequence> seq_;
  const base::OnSequence onSeq_;
  std::map<std::string, int> counts_ GUARDED_BY(onSeq_);
};

}  // namespace

int main() {
  Owner o;
  o.Add("a");
  return o.Size() == 1 ? 0 : 1;
}
