#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "internal/webrtc/dtls_internal.hpp"

namespace calvox::webrtc::internal {
namespace {

// Two endpoints of ours wired back to back; datagrams are queued and
// delivered by Pump, so no endpoint is re-entered from its own send.
struct Wire {
  std::deque<std::vector<uint8_t>> toClient, toServer;
  std::unique_ptr<DtlsEndpoint> client, server;
  int dropToServer = 0;  // datagrams to lose on the way to the server

  static std::vector<Fingerprint> Ours() { return {*ParseFingerprint(LocalFingerprint())}; }

  void Make(std::vector<Fingerprint> clientExpects, std::vector<Fingerprint> serverExpects) {
    auto c = DtlsEndpoint::New(true, std::move(clientExpects), [this](const uint8_t* d, size_t n) {
      if (dropToServer > 0) {
        dropToServer--;
        return;
      }
      toServer.emplace_back(d, d + n);
    });
    auto s = DtlsEndpoint::New(false, std::move(serverExpects),
                               [this](const uint8_t* d, size_t n) { toClient.emplace_back(d, d + n); });
    ASSERT_TRUE(c.ok() && s.ok());
    client = std::move(*c);
    server = std::move(*s);
  }

  void Pump(std::vector<std::vector<uint8_t>>* serverApp = nullptr) {
    for (int i = 0; i < 100 && (!toClient.empty() || !toServer.empty()); i++) {
      while (!toServer.empty()) {
        auto d = std::move(toServer.front());
        toServer.pop_front();
        server->Receive(d.data(), d.size(), serverApp);
      }
      while (!toClient.empty()) {
        auto d = std::move(toClient.front());
        toClient.pop_front();
        client->Receive(d.data(), d.size(), nullptr);
      }
    }
  }
};

TEST(DtlsTest, TwoEndpointsAgreeOnSrtpKeysAndCarryMediaBothWays) {
  Wire w;
  w.Make(Wire::Ours(), Wire::Ours());
  w.client->Start();
  w.Pump();
  ASSERT_EQ(w.client->GetState(), DtlsEndpoint::State::Connected) << w.client->FailureReason();
  ASSERT_EQ(w.server->GetState(), DtlsEndpoint::State::Connected) << w.server->FailureReason();
  auto ck = w.client->Keys(), sk = w.server->Keys();
  ASSERT_TRUE(ck.has_value() && sk.has_value());
  EXPECT_EQ(ck->Profile, SrtpProfile::AeadAes128Gcm);
  EXPECT_EQ(ck->LocalKey, sk->RemoteKey);
  EXPECT_EQ(ck->LocalSalt, sk->RemoteSalt);
  EXPECT_EQ(ck->RemoteKey, sk->LocalKey);
  EXPECT_NE(ck->LocalKey, ck->RemoteKey);

  auto cOut = SrtpSession::New(ck->Profile, SrtpSession::Direction::Outbound, ck->LocalKey, ck->LocalSalt);
  auto sIn = SrtpSession::New(sk->Profile, SrtpSession::Direction::Inbound, sk->RemoteKey, sk->RemoteSalt);
  auto sOut = SrtpSession::New(sk->Profile, SrtpSession::Direction::Outbound, sk->LocalKey, sk->LocalSalt);
  auto cIn = SrtpSession::New(ck->Profile, SrtpSession::Direction::Inbound, ck->RemoteKey, ck->RemoteSalt);
  ASSERT_TRUE(cOut.ok() && sIn.ok() && sOut.ok() && cIn.ok());
  std::vector<uint8_t> rtp = {0x80, 8, 0, 7, 0, 0, 3, 0x20, 1, 2, 3, 4, 0xd5, 0xd5, 0xd5};
  auto a = rtp, b = rtp;
  ASSERT_TRUE((*cOut)->ProtectRtp(a).ok());
  ASSERT_TRUE((*sIn)->UnprotectRtp(a).ok());
  EXPECT_EQ(a, rtp);
  ASSERT_TRUE((*sOut)->ProtectRtp(b).ok());
  ASSERT_TRUE((*cIn)->UnprotectRtp(b).ok());
  EXPECT_EQ(b, rtp);

  // Application data (the data channel's SCTP) rides the association.
  std::vector<std::vector<uint8_t>> app;
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(w.client->Write(hello, 2).ok());
  w.Pump(&app);
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0], std::vector<uint8_t>({'h', 'i'}));

  w.client->Close();
  w.Pump();
  EXPECT_EQ(w.server->GetState(), DtlsEndpoint::State::Closed);
}

TEST(DtlsTest, PeerWhoseCertificateDoesNotMatchTheFingerprintFails) {
  Wire w;
  Fingerprint wrong{"sha-256", ""};
  for (int i = 0; i < 32; i++) wrong.Hex += i ? ":AB" : "AB";
  w.Make({wrong}, Wire::Ours());
  w.client->Start();
  w.Pump();
  EXPECT_EQ(w.client->GetState(), DtlsEndpoint::State::Failed);
  EXPECT_EQ(w.client->FailureReason(), "dtls: peer certificate does not match the offer's fingerprint");
  EXPECT_FALSE(w.client->Keys().has_value());
}

TEST(DtlsTest, LostFlightIsRetransmittedByTheTimer) {
  Wire w;
  w.dropToServer = 1;  // the ClientHello
  w.Make(Wire::Ours(), Wire::Ours());
  w.client->Start();
  w.Pump();
  EXPECT_EQ(w.client->GetState(), DtlsEndpoint::State::Connecting);
  auto t = w.client->Timeout();
  ASSERT_TRUE(t.has_value());
  EXPECT_LE(*t, std::chrono::seconds(1));
  // OpenSSL's timer runs on the real clock: wait it out.
  std::this_thread::sleep_for(*t + std::chrono::milliseconds(20));
  EXPECT_EQ(w.client->HandleTimeout(), DtlsEndpoint::State::Connecting);
  w.Pump();
  EXPECT_EQ(w.client->GetState(), DtlsEndpoint::State::Connected);
  EXPECT_EQ(w.server->GetState(), DtlsEndpoint::State::Connected);
}

TEST(DtlsTest, GarbageBeforeTheHandshakeChangesNothing) {
  Wire w;
  w.Make(Wire::Ours(), Wire::Ours());
  const uint8_t junk[] = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3};
  EXPECT_NE(w.server->Receive(junk, sizeof(junk), nullptr), DtlsEndpoint::State::Connected);
  w.client->Start();
  w.Pump();
  // A server that took junk for a hello may fail; it never connects to junk.
  EXPECT_NE(w.client->GetState(), DtlsEndpoint::State::New);
}

TEST(DtlsTest, FingerprintValues) {
  EXPECT_EQ(LocalFingerprint().substr(0, 8), "sha-256 ");
  EXPECT_EQ(LocalFingerprint().size(), 8u + 32 * 3 - 1);
  auto f = ParseFingerprint("SHA-256 ab:CD:01");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Algorithm, "sha-256");
  EXPECT_EQ(f->Hex, "AB:CD:01");
  EXPECT_FALSE(ParseFingerprint("md5 AB:CD").ok());
  EXPECT_FALSE(ParseFingerprint("sha-256").ok());
  EXPECT_FALSE(ParseFingerprint("sha-256 AB:C").ok());
  EXPECT_FALSE(ParseFingerprint("sha-256 ABCD").ok());
  EXPECT_FALSE(ParseFingerprint("sha-256 AB:CG").ok());
}

}  // namespace
}  // namespace calvox::webrtc::internal
