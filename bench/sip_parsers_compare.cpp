// braxo's SIP parser and writer against the two C SIP stacks of Debian,
// osip2 and sofia-sip, on the same four messages.
//   sip_parsers_compare --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Parse: one complete datagram into the library's message structure, and
// the structure freed again. Write: a parsed message back to its text.
// osip2 keeps the text of its last write and hands back a copy while the
// message is unchanged, so every write is preceded by
// osip_message_force_update; sofia's msg_as_string encodes every header
// from its parsed fields. braxo writes into a buffer kept between messages
// (as the transports do) and, for the like of the C libraries, into a fresh
// string. Before the timed loop every library's result is checked: the
// message parsed without error, its main headers are there as parsed
// values, and the text written parses again.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>
}

#include "pkg/braxo/sip/parser.hpp"
#include "pkg/braxo/sip/sip.hpp"
#include "sip_messages.hpp"

namespace {

struct Case {
  const char* name;
  const std::string* text;
  bool hasContact;
  bool hasBody;
};
const Case kCases[] = {
    {"INVITE+SDP", &benchmsg::kInvite, true, true},
    {"200OK+SDP", &benchmsg::kOK, true, true},
    {"REGISTER+Auth", &benchmsg::kRegister, true, false},
    {"401", &benchmsg::k401, false, false},
};

const Case& setup(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  state.SetLabel(std::string(c.name) + " " + std::to_string(c.text->size()) + "B");
  return c;
}

void perMessage(benchmark::State& state, const Case& c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.text->size()));
}

// ---- osip2 ----

struct OsipInit {
  OsipInit() { parser_init(); }
};
void osipInit() { static OsipInit once; }

// "" when m holds the headers a dialog needs as parsed values, else what is missing.
const char* osipMissing(const osip_message_t* m, const Case& c) {
  osip_via_t* via = nullptr;
  if (osip_message_get_via(m, 0, &via) < 0 || !via || !via->host || !via->protocol) return "Via";
  if (!m->from || !m->from->url || !m->from->url->host) return "From";
  if (!m->to || !m->to->url || !m->to->url->host) return "To";
  if (!m->cseq || !m->cseq->number || !m->cseq->method) return "CSeq";
  if (!m->call_id || !m->call_id->number) return "Call-ID";
  osip_contact_t* contact = nullptr;
  if (c.hasContact && (osip_message_get_contact(m, 0, &contact) < 0 || !contact || !contact->url)) return "Contact";
  if (c.hasBody && osip_list_size(&m->bodies) != 1) return "body";
  return "";
}

bool osipParse(std::string_view text, osip_message_t** out) {
  if (osip_message_init(out) != 0) return false;
  if (osip_message_parse(*out, text.data(), text.size()) != 0) {
    osip_message_free(*out);
    *out = nullptr;
    return false;
  }
  return true;
}

// Parses, checks and writes c once; "" when all went well.
std::string osipCheck(const Case& c) {
  osip_message_t* m = nullptr;
  if (!osipParse(*c.text, &m)) return "osip_message_parse failed";
  std::string missing = osipMissing(m, c);
  if (!missing.empty()) {
    osip_message_free(m);
    return "osip: no parsed " + missing;
  }
  char* out = nullptr;
  size_t len = 0;
  int rc = osip_message_to_str(m, &out, &len);
  osip_message_free(m);
  if (rc != 0 || !out) return "osip_message_to_str failed";
  osip_message_t* again = nullptr;
  bool ok = osipParse(std::string_view(out, len), &again);
  osip_free(out);
  if (!ok) return "osip: written text does not parse";
  osip_message_free(again);
  return "";
}

void BM_Parse_osip2(benchmark::State& state) {
  const Case& c = setup(state);
  osipInit();
  if (auto err = osipCheck(c); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const char* data = c.text->data();
  const size_t size = c.text->size();
  for (auto _ : state) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, data, size) != 0) {
      osip_message_free(m);
      state.SkipWithError("osip_message_parse failed");
      break;
    }
    benchmark::DoNotOptimize(m);
    osip_message_free(m);
  }
  perMessage(state, c);
}
BENCHMARK(BM_Parse_osip2)->DenseRange(0, 3);

void BM_Write_osip2(benchmark::State& state) {
  const Case& c = setup(state);
  osipInit();
  if (auto err = osipCheck(c); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  osip_message_t* m = nullptr;
  osipParse(*c.text, &m);
  for (auto _ : state) {
    osip_message_force_update(m);  // write from the structure, not the kept copy
    char* out = nullptr;
    size_t len = 0;
    if (osip_message_to_str(m, &out, &len) != 0) {
      state.SkipWithError("osip_message_to_str failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    osip_free(out);
  }
  osip_message_free(m);
  perMessage(state, c);
}
BENCHMARK(BM_Write_osip2)->DenseRange(0, 3);

// ---- sofia-sip ----

msg_t* sofiaParse(std::string_view text) {
  msg_t* m = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
  if (!m) return nullptr;
  sip_t const* sip = sip_object(m);
  if (msg_has_error(m) || !sip || sip->sip_error || !(sip->sip_request || sip->sip_status)) {
    msg_destroy(m);
    return nullptr;
  }
  return m;
}

// Every header structure in sip_t is filled by msg_make itself (there are
// no accessors that decode on first use); this checks that the fields of
// the main headers are there right after the call.
const char* sofiaMissing(msg_t* m, const Case& c) {
  sip_t const* sip = sip_object(m);
  if (!sip->sip_via || !sip->sip_via->v_host || !sip->sip_via->v_protocol || !sip->sip_via->v_branch) return "Via";
  if (!sip->sip_from || !sip->sip_from->a_url->url_host || !sip->sip_from->a_tag) return "From";
  if (!sip->sip_to || !sip->sip_to->a_url->url_host) return "To";
  if (!sip->sip_cseq || sip->sip_cseq->cs_seq == 0 || !sip->sip_cseq->cs_method_name) return "CSeq";
  if (!sip->sip_call_id || !sip->sip_call_id->i_id) return "Call-ID";
  if (c.hasContact && (!sip->sip_contact || !sip->sip_contact->m_url->url_host)) return "Contact";
  if (!sip->sip_content_length) return "Content-Length";
  if (c.hasBody && (!sip->sip_content_type || !sip->sip_payload || sip->sip_payload->pl_len == 0)) return "body";
  if (sip->sip_unknown) return "every header as a known header";
  return "";
}

std::string sofiaCheck(const Case& c) {
  msg_t* m = sofiaParse(*c.text);
  if (!m) return "sofia msg_make failed";
  std::string missing = sofiaMissing(m, c);
  if (!missing.empty()) {
    msg_destroy(m);
    return "sofia: no parsed " + missing;
  }
  size_t len = 0;
  char* out = msg_as_string(nullptr, m, nullptr, 0, &len);
  msg_destroy(m);
  if (!out) return "sofia msg_as_string failed";
  msg_t* again = sofiaParse(std::string_view(out, len));
  su_free(nullptr, out);
  if (!again) return "sofia: written text does not parse";
  msg_destroy(again);
  return "";
}

void BM_Parse_sofia(benchmark::State& state) {
  const Case& c = setup(state);
  if (auto err = sofiaCheck(c); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const char* data = c.text->data();
  const auto size = static_cast<ssize_t>(c.text->size());
  msg_mclass_t const* mclass = sip_default_mclass();
  for (auto _ : state) {
    msg_t* m = msg_make(mclass, 0, data, size);
    if (!m || msg_has_error(m)) {
      if (m) msg_destroy(m);
      state.SkipWithError("sofia msg_make failed");
      break;
    }
    benchmark::DoNotOptimize(m);
    msg_destroy(m);
  }
  perMessage(state, c);
}
BENCHMARK(BM_Parse_sofia)->DenseRange(0, 3);

void BM_Write_sofia(benchmark::State& state) {
  const Case& c = setup(state);
  if (auto err = sofiaCheck(c); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  msg_t* m = sofiaParse(*c.text);
  for (auto _ : state) {
    size_t len = 0;
    char* out = msg_as_string(nullptr, m, nullptr, 0, &len);
    if (!out) {
      state.SkipWithError("sofia msg_as_string failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    su_free(nullptr, out);
  }
  msg_destroy(m);
  perMessage(state, c);
}
BENCHMARK(BM_Write_sofia)->DenseRange(0, 3);

// ---- braxo ----

using braxo::sip::MessagePtr;

std::string braxoCheck(const braxo::sip::Parser& parser, const Case& c) {
  auto r = parser.ParseSIP(*c.text);
  if (!r.ok()) return "braxo ParseSIP: " + r.error().String();
  const MessagePtr& m = *r;
  if (!m->Via()) return "braxo: no parsed Via";
  if (!m->From()) return "braxo: no parsed From";
  if (!m->To()) return "braxo: no parsed To";
  if (!m->CSeq()) return "braxo: no parsed CSeq";
  if (!m->CallID()) return "braxo: no parsed Call-ID";
  if (c.hasContact && !m->Contact()) return "braxo: no parsed Contact";
  if (c.hasBody && m->BodyView().empty()) return "braxo: no body";
  std::string out;
  m->StringWrite(out);
  if (!parser.ParseSIP(out).ok()) return "braxo: written text does not parse";
  return "";
}

void BM_Parse_braxo(benchmark::State& state) {
  const Case& c = setup(state);
  auto parser = braxo::sip::NewParser();
  if (auto err = braxoCheck(*parser, c); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    auto m = parser->ParseSIP(*c.text);
    if (!m.ok()) {
      state.SkipWithError("braxo ParseSIP failed");
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  perMessage(state, c);
}
BENCHMARK(BM_Parse_braxo)->DenseRange(0, 3);

// The case's message as braxo parses it, checked; nullptr (and the benchmark
// skipped) when the check fails.
MessagePtr braxoParsed(benchmark::State& state, const Case& c) {
  auto parser = braxo::sip::NewParser();
  if (auto err = braxoCheck(*parser, c); !err.empty()) {
    state.SkipWithError(err.c_str());
    return nullptr;
  }
  return *parser->ParseSIP(*c.text);
}

// Into a buffer kept between messages.
void BM_Write_braxo(benchmark::State& state) {
  const Case& c = setup(state);
  MessagePtr m = braxoParsed(state, c);
  if (!m) return;
  std::string buf;
  buf.reserve(4096);
  for (auto _ : state) {
    buf.clear();
    m->StringWrite(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  perMessage(state, c);
}
BENCHMARK(BM_Write_braxo)->DenseRange(0, 3);

// Into a fresh string per message, as the C libraries return one.
void BM_WriteFresh_braxo(benchmark::State& state) {
  const Case& c = setup(state);
  MessagePtr m = braxoParsed(state, c);
  if (!m) return;
  for (auto _ : state) {
    std::string s = m->String();
    benchmark::DoNotOptimize(s.data());
  }
  perMessage(state, c);
}
BENCHMARK(BM_WriteFresh_braxo)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
