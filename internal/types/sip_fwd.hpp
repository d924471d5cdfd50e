#pragma once
// Forward declarations of the SIP library's types that the service's contracts
// name. The contracts only pass these around by reference or shared pointer,
// so nothing here needs the SIP headers; code that uses the objects includes
// them itself.

namespace braxo::sip {
class Request;
class Response;
class Header;
class CallIDHeader;
class ContactHeader;
struct Uri;
class ServerTransaction;
}  // namespace braxo::sip

namespace braxo {
class UserAgent;
class Client;
class Server;
struct DialogUA;
class DialogClientCache;
class DialogServerCache;
class DialogClientSession;
class DialogServerSession;
}  // namespace braxo

// The NATS client library's connection handle (nats.c), as its header declares it.
typedef struct __natsConnection natsConnection;  // NOLINT
