// Datagram parser: any bytes give a message or an error, never a crash or a
// hang. A parsed message is also written, routed, answered and cloned.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/sip.hpp"

using namespace braxo::sip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto parser = NewParser();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = parser->ParseSIP(in);
  if (!m.ok()) return 0;
  const Message& msg = **m;
  std::string out;
  msg.StringWrite(out);
  (void)msg.Transport();
  (void)msg.Source();
  (void)msg.Destination();
  (void)msg.Short();
  (void)msg.Contact();
  (void)msg.ContentType();
  (void)msg.MaxForwards();
  (void)msg.RecordRoute();
  (void)msg.ReferTo();
  (void)msg.ReferredBy();
  if (const Request* req = msg.AsRequest()) {
    (void)UASReadRequestDialogID(*req);
    (void)UACReadRequestDialogID(*req);
    auto res = NewResponseFromRequest(*req, 180, "Ringing", std::nullopt);
    (void)res->String();
    (void)MakeDialogIDFromResponse(*res);
    auto ack = newAckRequestNon2xx(*req, *res, std::nullopt);
    (void)ack->String();
    (void)ack->Destination();
    (void)req->Clone()->String();
  } else if (const Response* res = msg.AsResponse()) {
    (void)MakeDialogIDFromResponse(*res);
    (void)res->Clone()->String();
  }
  // What was written parses again.
  auto again = parser->ParseSIP(out);
  (void)again;
  return 0;
}
