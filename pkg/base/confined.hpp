#pragma once
// Confinement the clang build checks: state that only one thread or one
// sequence touches, written as a capability of Clang's thread-safety analysis
// (see thread_annotations.hpp) in place of a comment. The capability stands
// for "the calling thread runs on the owner" (a base::Sequence, a media
// loop); a field GUARDED_BY it fails to compile where it is touched without
// the capability, and a function runs with it by asserting it (the analysis
// trusts the assertion; builds without NDEBUG check it at run time) or by
// requiring it of its callers:
//
//   base::OnSequence onSeq_{*seq_};
//   std::map<std::string, int> pending_ GUARDED_BY(onSeq_);
//
//   void react() {                   // posted to seq_
//     onSeq_.AssertHere();
//     pending_.clear();
//   }
//   void drop() REQUIRES(onSeq_);    // callers run on seq_ already
//
// A function posted to the sequence or the loop is a lambda of its own to the
// analysis: it asserts the capability itself. Constructors and destructors
// are not checked (nobody else sees the object yet or any more).
//
// Each object holds its own capability (one word: the owner), so the analysis
// follows one object's confinement; an object that touches another's
// confined fields asserts that object's capability.
#include <cstdlib>

#include "pkg/base/sequence.hpp"
#include "pkg/base/thread_annotations.hpp"

namespace base {

// Confinement to owner, whose here() says whether the calling thread runs on it.
template <class Owner, bool (Owner::*here)() const>
class CAPABILITY("context") Confined {
 public:
  explicit Confined(const Owner& owner) : owner_(&owner) {}
  Confined(const Confined&) = delete;
  Confined& operator=(const Confined&) = delete;

  // True while the calling thread runs on the owner.
  bool Here() const { return (owner_->*here)(); }
  // The caller runs on the owner: the analysis takes the capability as held.
  // A caller elsewhere is a fault; builds without NDEBUG abort on it.
  void AssertHere() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (!Here()) std::abort();
#endif
  }

 private:
  const Owner* const owner_;
};

// Confinement to a base::Sequence: held inside the functions it runs.
using OnSequence = Confined<Sequence, &Sequence::RunsHere>;

}  // namespace base
