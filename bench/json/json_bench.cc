// Reading a 1 MiB message list and writing records, beside nlohmann-json on
// the same input.  Bytes per second are of the JSON text read or written.
//
// Then the passes a message body of 16 MiB takes, each beside a floor over
// the same bytes in the same run, the two alternating round by round:
//   BM_Read16MiBString   checkText of one string   / memchr of its bytes
//   BM_Write16MiBString  AppendString of the text  / memcpy of it
//   BM_Valid16MiBUTF8    ValidUTF8 of the text     / memchr of its bytes
// each giving ratio = pass_ms / floor_ms (medians of the rounds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "median.h"
#include "protocol/api.h"

namespace {

using namespace nevrik;

// A message list of about 1 MiB, as the server writes one.
const std::string& ListText() {
  static const std::string text = [] {
    protocol::MessageList list;
    for (int i = 0; list.Messages.size() < 8000; ++i) {
      protocol::MessageInfo m;
      m.ID = "msg-" + std::to_string(1000000 + i) + "-aGVsbG8gd29ybGQgaGVsbG8";
      m.Size = static_cast<uint64_t>(1000 + i * 37 % 100000);
      m.ReceivedAt = "2026-01-01T00:00:00Z";
      m.ExpiresAt = "2026-01-08T00:00:00Z";
      list.Messages.push_back(m);
    }
    list.TotalCount = list.Messages.size();
    list.NextCursor = "bmV4dC1wYWdl";
    return json::Marshal(list);
  }();
  return text;
}

void BM_CheckText(benchmark::State& state) {
  const std::string& text = ListText();
  for (auto _ : state) benchmark::DoNotOptimize(json::checkText(text, true, 32));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CheckText);

void BM_ReadList(benchmark::State& state) {
  const std::string& text = ListText();
  for (auto _ : state) {
    protocol::MessageList list;
    if (!json::Unmarshal(text, &list).ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadList);

void BM_ReadListNlohmannParse(benchmark::State& state) {
  const std::string& text = ListText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadListNlohmannParse);

// The same work as BM_ReadList: parse, then fill the same records.
void BM_ReadListNlohmann(benchmark::State& state) {
  const std::string& text = ListText();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    protocol::MessageList list;
    list.TotalCount = j.at("total_count").get<uint64_t>();
    for (const auto& m : j.at("messages")) {
      protocol::MessageInfo info;
      info.ID = m.at("id").get<std::string>();
      info.Size = m.at("size").get<uint64_t>();
      info.ReceivedAt = m.at("received_at").get<std::string>();
      info.ExpiresAt = m.at("expires_at").get<std::string>();
      list.Messages.push_back(std::move(info));
    }
    if (j.contains("next_cursor")) list.NextCursor = j["next_cursor"].get<std::string>();
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadListNlohmann);

void BM_WriteList(benchmark::State& state) {
  protocol::MessageList list;
  if (!json::Unmarshal(ListText(), &list).ok()) state.SkipWithError("refused");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Marshal(list);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteList);

void BM_WriteListNlohmann(benchmark::State& state) {
  nlohmann::json j = nlohmann::json::parse(ListText());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteListNlohmann);

// A register request: three byte fields of a realistic size.
protocol::RegisterRequest Request() {
  protocol::RegisterRequest r;
  r.Identity = json::Bytes(Buffer(120, 0x5a));
  r.Prekey = json::Bytes(Buffer(1400, 0x33));
  r.PrekeySignature = json::Bytes(Buffer(850, 0x2d));
  return r;
}

void BM_WriteRecord(benchmark::State& state) {
  protocol::RegisterRequest r = Request();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Marshal(r);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteRecord);

// The same record built member by member and dumped; base64 by our encoder.
void BM_WriteRecordNlohmann(benchmark::State& state) {
  protocol::RegisterRequest r = Request();
  size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::ordered_json j;
    j["identity"] = Base64Encode(r.Identity.span(), Base64::kStd);
    j["prekey"] = Base64Encode(r.Prekey.span(), Base64::kStd);
    j["prekey_signature"] = Base64Encode(r.PrekeySignature.span(), Base64::kStd);
    std::string out = j.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteRecordNlohmann);

// A body of 16 MiB as a text message carries it: lines of printable ASCII,
// so the passes meet a special byte (the line break) as a real body makes
// them do.
const std::string& BigText() {
  static const std::string text = [] {
    std::string t;
    t.reserve(16u << 20);
    const std::string line = "The quick brown fox jumps over the lazy dog, forty-two times in a row.";
    while (t.size() + line.size() + 1 <= (16u << 20)) {
      t += line;
      t += '\n';
    }
    t.resize(16u << 20, 'x');
    return t;
  }();
  return text;
}

// The same text as one JSON string: its line breaks escaped.
const std::string& BigString() {
  static const std::string text = [] {
    std::string out;
    json::AppendString(&out, BigText(), json::Style::kPlain);
    return out;
  }();
  return text;
}

// Rounds of pass and floor, alternating which goes first; the iteration's
// time is the pass's.
template <class Pass, class Floor>
void PassAndFloor(benchmark::State& state, size_t bytes, Pass pass, Floor floor) {
  std::vector<double> passMs, floorMs;
  auto timed = [](auto&& f, std::vector<double>* ms) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    ms->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  bool passFirst = true;
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      if ((half == 0) == passFirst) {
        timed(pass, &passMs);
      } else {
        timed(floor, &floorMs);
      }
    }
    state.SetIterationTime(passMs.back() / 1e3);
    passFirst = !passFirst;
  }
  const double mp = bench::Median(passMs), mf = bench::Median(floorMs);
  state.counters["pass_ms"] = mp;
  state.counters["floor_ms"] = mf;
  state.counters["ratio"] = mf > 0 ? mp / mf : 0;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// memchr of a byte the text does not hold: one read of every byte.
void Scan(const std::string& s) { benchmark::DoNotOptimize(std::memchr(s.data(), 0x01, s.size())); }

void BM_Read16MiBString(benchmark::State& state) {
  const std::string& s = BigString();
  PassAndFloor(
      state, s.size(), [&] { benchmark::DoNotOptimize(json::checkText(s, false, 32)); }, [&] { Scan(s); });
}
BENCHMARK(BM_Read16MiBString)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Write16MiBString(benchmark::State& state) {
  const std::string& s = BigText();
  PassAndFloor(
      state, s.size(),
      [&] {
        std::string out;
        json::AppendString(&out, s, json::Style::kPlain);
        benchmark::DoNotOptimize(out);
      },
      [&] {
        std::string out;
        out.reserve(s.size() + 2);
        out.append(s);
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_Write16MiBString)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Valid16MiBUTF8(benchmark::State& state) {
  const std::string& s = BigText();
  PassAndFloor(
      state, s.size(), [&] { benchmark::DoNotOptimize(ValidUTF8(s)); }, [&] { Scan(s); });
}
BENCHMARK(BM_Valid16MiBUTF8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
