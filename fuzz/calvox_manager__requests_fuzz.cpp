// Requests of every type with arbitrary bodies against a manager that runs
// one softphone with an active call. Input: the first line is the request
// type (or a whole subject when it contains a dot), the rest is the body.
// Every reply must be valid JSON in one of the reply layouts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/manager/manager.hpp"
#include "internal/manager/testing_calvox.hpp"
#include "internal/types/testing_bucket.hpp"
#include "internal/utils/string.hpp"

namespace {

using namespace calvox;

// Every address is served here.
class HereRouter : public types::Router {
 public:
  explicit HereRouter(std::shared_ptr<types::Bucket> softphones) : softphones_(std::move(softphones)) {}
  std::shared_ptr<types::Bucket> GetAliveBucket() override { return alive_; }
  std::shared_ptr<types::Bucket> GetRoutingBucket() override { return nullptr; }
  std::string GetRunLocation(const std::string&) override { return "main"; }
  std::shared_ptr<types::Bucket> GetSoftphonesBucket() override { return softphones_; }

 private:
  std::shared_ptr<types::Bucket> softphones_;
  std::shared_ptr<types::Bucket> alive_ = std::make_shared<types::FakeBucket>(types::TextMap{{"main", "{}"}});
};

struct World {
  std::shared_ptr<manager::FakeSoftphones> phones = std::make_shared<manager::FakeSoftphones>();
  std::shared_ptr<manager::Manager> m;
  std::string hash = utils::MakeUserHash("alice");
  World() {
    base::Logger quiet(base::NewDiscardHandler());
    auto softphones = std::make_shared<types::FakeBucket>(
        types::TextMap{{hash, R"({"host":"pbx","port":5060,"password":"pw","location":"10.0.0.1"})"}});
    auto r = std::make_shared<HereRouter>(softphones);
    auto cfg = std::make_shared<config::Config>();
    cfg->CalVox.Location = "main";
    cfg->CalVox.KeepAliveInterval = 10;
    manager::Options opts;
    opts.log = quiet;
    m = manager::NewManager(nullptr, r, nullptr, cfg, phones->Make([](const std::string&) {
      return base::Result<std::shared_ptr<types::WebRtc>>(std::make_shared<manager::FakeWebRtc>());
    }),
                            opts);
    m->ManageCalVoxs(base::Context::Background());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  auto cvs = w->phones->Built("alice");
  if (cvs.empty()) std::abort();
  auto cv = cvs.back();
  auto call = std::make_shared<manager::FakeSipCall>("c1");
  cv->AddCall("c1", call);
  cv->SetActiveCall(call);

  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string type = in.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
  if (type == "restart") return 0;  // it stops the softphone; covered by the tests
  std::string subject = type.find('.') != std::string::npos ? type : "rpc.CalVox." + w->hash + "." + type;
  auto reply = w->m->onNatsMessage(subject, body);
  if (reply) {
    if (!nlohmann::json::accept(*reply)) std::abort();
    auto j = nlohmann::json::parse(*reply);
    if (!j.is_array() || j.size() != 2 || !(j[0] == 0 || j[0] == 1)) std::abort();
  }
  return 0;
}
