// DTMF towards the PBX: RFC 4733 telephone events in the call's RTP stream,
// SIP INFO requests in its dialog, or both.
#include <fmt/format.h>

#include <thread>

#include "internal/sip/call/call.hpp"
#include "pkg/base/strings.hpp"
#include "pkg/base/task.hpp"

namespace calvox::sip::call {

namespace {

// The character as a quoted character literal ('x', '\n', '\x01').
std::string quoteChar(std::string_view digits, size_t i) {
  // Going through unsigned char keeps bytes from 0x80 up positive where plain char is signed;
  // otherwise they would pass the c < 0x20 test below and be printed as control codes.
  unsigned char c = static_cast<unsigned char>(digits[i]);
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // For a non-ASCII byte the whole character starting at i is decoded, so the message shows it
  // rather than a lone byte. SendDTMF stops at the first invalid byte, so i is not in the middle
  // of a valid sequence.
  size_t len = 0;
  char32_t r = base::DecodeRune(digits, i, len);
  std::string out = "'";
  base::AppendRune(out, r);
  return out + "'";
}

}  // namespace

// Maps a digit to its event code, or to -1, which callers take as invalid. Letters count in either
// case: 'D' and 'd' both give 12 + 3 = 15.
int dtmfEvent(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit == '*') return 10;
  if (digit == '#') return 11;
  if (digit >= 'A' && digit <= 'D') return 12 + (digit - 'A');
  if (digit >= 'a' && digit <= 'd') return 12 + (digit - 'a');
  return -1;
}

// Packs the four-byte payload: event, end flag in the top bit with the volume masked to six bits,
// then the duration high byte first. A duration of 1600 (0x0640) becomes 0x06, 0x40.
std::vector<uint8_t> encodeTelephoneEvent(uint8_t event, bool end, uint8_t volume, uint16_t duration) {
  return {event, static_cast<uint8_t>((end ? 0x80 : 0x00) | (volume & 0x3f)), static_cast<uint8_t>(duration >> 8),
          static_cast<uint8_t>(duration & 0xff)};
}

std::string dtmfInfoBody(char digit) { return fmt::format("Signal={}\r\nDuration={}\r\n", digit, dtmfDurationMs); }

// Checks every digit before queueing, so one bad character rejects the whole request and nothing
// is sent. Success means queued: later send failures reach only the log.
base::Result<void> Call::SendDTMF(const base::Context& ctx, const std::string& digits, const std::string& mode) {
  auto started = startSpan(ctx, "call.send_dtmf", base::Attrs("dtmf.digits", digits, "dtmf.mode", mode));
  const base::Context& sctx = started.first;
  const std::shared_ptr<otel::Span>& span = started.second;
  auto fail = [&span](base::Error err) { return otel::EndWithError(span, err); };
  if (digits.empty()) return fail(base::New("no DTMF digits provided"));
  for (size_t i = 0; i < digits.size(); i++) {
    if (dtmfEvent(digits[i]) < 0) return fail(base::New("invalid DTMF digit " + quoteChar(digits, i)));
  }
  bool send2833 = mode == "2833" || mode == "all";
  bool sendInfo = mode == "info" || mode == "all";
  // An empty or unrecognised mode falls back to telephone events.
  if (!send2833 && !sendInfo) send2833 = true;

  // The digits outlive the request: the job's context carries the span but
  // is never cancelled.
  dtmfJob job{otel::ContextWithSpan(base::Context::Background(), otel::SpanFromContext(sctx)), digits, send2833,
              sendInfo};
  // Decided under the lock but acted on after it, so concurrent requests start at most one worker
  // and their digits never interleave.
  bool start = false;
  {
    base::MutexLock lk(dtmfMu_);
    dtmfQueue_.push_back(std::move(job));
    if (!dtmfRunning_) {
      dtmfRunning_ = true;
      start = true;
    }
  }
  // The captured shared_ptr keeps the call alive until the queue is drained, so the Call must
  // itself be owned by a shared_ptr.
  if (start) base::Go([self = shared_from_this()] { self->runDTMFQueue(); });
  otel::EndWithOk(span, "dtmf queued");
  return {};
}

void Call::runDTMFQueue() {
  // Digits of requests queued one after another keep the gap between them too.
  bool first = true;
  for (;;) {
    dtmfJob job;
    {
      base::MutexLock lk(dtmfMu_);
      if (dtmfQueue_.empty()) {
        // Cleared under the same lock as the empty check. Otherwise a job pushed in between would
        // see a running worker, start none and stay in the queue.
        dtmfRunning_ = false;
        return;
      }
      job = std::move(dtmfQueue_.front());
      dtmfQueue_.pop_front();
    }
    // The lock is released by now, so new requests can queue up while this thread sleeps or sends.
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(dtmfInterDigitGapMs));
    first = false;
    pumpDTMF(job.ctx, job.digits, job.send2833, job.sendInfo);
  }
}

// Sends the digits in order, blocking throughout. A failure is logged and does not stop the other
// method or the remaining digits.
void Call::pumpDTMF(const base::Context& ctx, const std::string& digits, bool send2833, bool sendInfo) {
  for (size_t i = 0; i < digits.size(); i++) {
    char d = digits[i];
    if (send2833) {
      if (auto r = sendDTMF2833(ctx, d); !r.ok()) {
        log_.Error("Failed to send DTMF via RFC2833", "callId", GetID(), "digit", std::string(1, d), "error",
                   r.error());
      }
    }
    if (sendInfo) {
      if (auto r = sendDTMFInfo(ctx, d); !r.ok()) {
        log_.Error("Failed to send DTMF via SIP INFO", "callId", GetID(), "digit", std::string(1, d), "error",
                   r.error());
      }
    }
    // No gap follows the last digit; runDTMFQueue adds it if another job comes next.
    if (i + 1 < digits.size()) std::this_thread::sleep_for(std::chrono::milliseconds(dtmfInterDigitGapMs));
  }
}

base::Result<void> Call::sendDTMF2833(const base::Context& ctx, char digit) {
  int event = dtmfEvent(digit);
  if (event < 0) return base::New("invalid DTMF digit " + quoteChar(std::string_view(&digit, 1), 0));
  auto rtp = GetRtpStream();
  if (!rtp) return base::New("no RTP stream for DTMF");
  int pt;
  {
    // Copied out so that the lock is not held through the paced sending below.
    base::ReaderLock lk(mu_);
    pt = telephoneEventPT_;
  }
  if (pt < 0) return base::New("the far end takes no telephone events");
  const auto payloadType = static_cast<uint8_t>(pt);
  constexpr int step = dtmfClockRate * dtmfPtimeMs / 1000;       // 160
  constexpr int length = dtmfClockRate * dtmfDurationMs / 1000;  // 1600
  const auto ev = static_cast<uint8_t>(event);
  bool marker = true;
  // Paced from the first packet, so the time the writes take does not add up.
  base::TimePoint next = base::Clock::now();
  for (int duration = 0; duration < length;) {
    // The duration is cumulative: 160, 320 and so on up to 1600, ten packets in all. The cap keeps
    // the last one at length if step does not divide it evenly.
    duration = std::min(duration + step, length);
    auto payload = encodeTelephoneEvent(ev, false, dtmfVolume, static_cast<uint16_t>(duration));
    if (auto r = rtp->WriteTelephoneEvent(ctx, payloadType, payload, marker); !r.ok()) return r;
    next += std::chrono::milliseconds(dtmfPtimeMs);
    std::this_thread::sleep_until(next);
    // Only the first packet of an event carries the marker, which tells the receiver that a new
    // event begins.
    marker = false;
  }
  // The end packet is repeated with the same final duration, so the receiver still learns that the
  // event is over if one copy is lost.
  auto end = encodeTelephoneEvent(ev, true, dtmfVolume, static_cast<uint16_t>(length));
  for (int i = 0; i < dtmfEndPackets; i++) {
    if (auto r = rtp->WriteTelephoneEvent(ctx, payloadType, end, false); !r.ok()) return r;
  }
  return {};
}

base::Result<void> Call::sendDTMFInfo(const base::Context& ctx, char digit) {
  if (!session_) return base::New("no session for DTMF INFO");
  return session_->SendInfo(ctx, "application/dtmf-relay", dtmfInfoBody(digit));
}

}  // namespace calvox::sip::call
