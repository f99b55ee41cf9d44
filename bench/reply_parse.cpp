// Parsing nymea replies: wire::parse and wire::Reply (as the daemon reads its
// replies) against the former way (a nesting pre-pass, then nlohmann's ordered
// parser, which searches an object on every insert) and against nlohmann's
// lexer and syntax check alone, building nothing: the floor of any reading
// through nlohmann, measured in the same run. Every iteration parses. Replies are the
// example house's, as the simulator sends them, and one object of very many
// keys as a hostile or broken peer may send it (1 MB for 100,000 keys).
//
//   bench_reply_parse --benchmark_enable_random_interleaving=true --benchmark_repetitions=9
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "simulator.hpp"
#include "solvane/nymea/wire_json.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string house_file() {
  if (const char* file = std::getenv("SOLVANE_HOUSE")) return file;
  return (fs::path(__FILE__).parent_path().parent_path() / "examples" / "house.json").string();
}

std::string reply_text(const Json& params) {
  Json reply = Json::object();
  reply["id"] = 42;
  reply["status"] = "success";
  reply["params"] = params;
  return solvane::wire::dump_message(reply) + "\n";
}

struct Replies {
  Replies() {
    auto sim = house_sim::Simulator::load_file(house_file());
    sim->set_time(1718971200.0, true);
    state_values = reply_text(sim->call("Integrations.GetStateValues", {{"thingId", sim->thing_id("Home battery")}}));
    things = reply_text(sim->call("Integrations.GetThings", Json::object()));
  }
  std::string state_values;
  std::string things;
};

const Replies& replies() {
  static const Replies instance;
  return instance;
}

// One object of `keys` members, about 11 bytes each: 100,000 make 1 MB.
std::string many_keys(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) text += (i ? ",\"" : "\"") + std::to_string(1000000 + i) + "\":1";
  return text + "}";
}

const std::string& text_of(std::int64_t which) {
  static const std::string big = many_keys(100000);
  static const std::string medium = many_keys(10000);
  switch (which) {
    case 0: return replies().state_values;
    case 1: return replies().things;
    case 2: return medium;
    default: return big;
  }
}

const char* name_of(std::int64_t which) {
  static const char* names[] = {"GetStateValues", "GetThings", "10k keys", "100k keys"};
  return names[which];
}

// What wire::parse did before: the nesting walk over the text, then the ordered parser.
bool nested_within(const std::string& text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

void run(benchmark::State& state, void (*parse)(const std::string&)) {
  const auto& text = text_of(state.range(0));
  for (auto _ : state) parse(text);
  state.SetLabel(name_of(state.range(0)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_WireParse(benchmark::State& state) {
  run(state, [](const std::string& text) {
    auto value = solvane::wire::parse(text);
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_WireParse)->DenseRange(0, 3);

// The replies as the daemon reads them: parsed once, then the records of the
// list looked at (each state's value, each thing's id and class).
void BM_ReplyRead(benchmark::State& state) {
  run(state, [](const std::string& text) {
    auto reply = solvane::wire::Reply::parse(text);
    if (!reply) std::abort();
    std::size_t members = 0;
    for (const char* list : {"values", "things"}) {
      for (const auto* record : reply->records(list)) {
        for (const char* key : {"value", "id", "thingClassId"}) {
          members += record->member(key).kind != solvane::RawMember::Kind::Missing;
        }
      }
    }
    benchmark::DoNotOptimize(members);
  });
}
BENCHMARK(BM_ReplyRead)->DenseRange(0, 3);

void BM_FormerParse(benchmark::State& state) {
  run(state, [](const std::string& text) {
    if (!nested_within(text, solvane::wire::kMaxJsonDepth)) std::abort();
    auto value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  });
}
// 100k keys took some 20 s an iteration: once is enough to show it.
BENCHMARK(BM_FormerParse)->DenseRange(0, 2);
BENCHMARK(BM_FormerParse)->Arg(3)->Iterations(1);

// The floor: lexing and the syntax check, no value built.
void BM_LexOnly(benchmark::State& state) {
  run(state, [](const std::string& text) {
    nlohmann::detail::json_sax_acceptor<Json> acceptor;
    if (!Json::sax_parse(text, &acceptor)) std::abort();
  });
}
BENCHMARK(BM_LexOnly)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
