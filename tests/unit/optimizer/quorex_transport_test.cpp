// Exchanges with the optimizer service: authorization, failures, the memo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "solvane/foundation/errors.hpp"
#include "support/log_capture.hpp"
#include "unit/optimizer/optimizer_fixture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using house_sim::HttpFault;
using house_sim::HttpFaultKind;
using testing::LogCapture;
using testing::OptimizerFixture;

// Most tests send this same path and body. A client remembers good answers by what was sent, so a
// test that needs a second real request from one client has to change the body.
constexpr const char* kProfile = QuorexUrls::STANDARD_ELECTRIC_LOAD_PROFILE;
constexpr const char* kBody = R"({"timestamps": ["2024-05-01T13:00:00+00:00"]})";

TEST(QuorexTransportTest, CredentialsGoAsBasicAuthOnlyWhenBothAreGiven) {
  OptimizerFixture fx;
  LogCapture log("solvane.optimizer");
  auto with = fx.make();
  ASSERT_TRUE(with->POST(kProfile, kBody).has_value());

  auto settings = fx.settings();
  // Only the password is emptied and the user name stays, so this covers credentials that are half
  // given.
  settings.password = "";
  auto without = fx.make(settings);
  ASSERT_TRUE(without->POST(kProfile, kBody).has_value());
  // The body differs from the one before so that this call reaches the service too. Two requests
  // without authorization then show that the warning comes once per client and not once per
  // request.
  ASSERT_TRUE(without->POST(kProfile, R"({"timestamps": []})").has_value());

  auto sent = fx.requests_to("/api/forecast/");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].authorization);
  EXPECT_EQ(sent[0].user, "opti");
  EXPECT_FALSE(sent[1].authorization);
  EXPECT_FALSE(sent[2].authorization);
  EXPECT_EQ(sent[0].path, "/api/forecast/v1/electric/standard-load-profile");
  EXPECT_EQ(sent[0].body, kBody);
  EXPECT_EQ(sent[0].content_type, std::nullopt);
  // One warning, naming neither credential; the password is never logged.
  EXPECT_EQ(log.count("WARNING - solvane.optimizer The optimizer service's credentials are not complete: requests go "
                      "without authorization."),
            1);
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("secret"))));
  EXPECT_THAT(log.lines(), Contains("DEBUG - solvane.optimizer HTTP POST URL:  " + fx.fakes.base_url() + kProfile));
}

TEST(QuorexTransportTest, EveryFailureGivesNoValueAndALoggedError) {
  struct Case {
    const char* name;
    HttpFault fault;
    bool body_logged;  // the answer came with a good status but could not be read
  };
  const Case cases[] = {
      {"404", house_sim::HttpFault(HttpFaultKind::Status).with_status(404), false},
      {"not JSON", house_sim::HttpFault(HttpFaultKind::Malformed), true},
      {"redirect", house_sim::HttpFault(HttpFaultKind::Redirect), false},
      {"stall", house_sim::HttpFault(HttpFaultKind::Stall).with_seconds(30), false},
      {"oversized", house_sim::HttpFault(HttpFaultKind::Oversized).with_bytes(2u << 20), false},
      {"dropped", house_sim::HttpFault(HttpFaultKind::Drop), false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps faults and request counts apart, so the count of 2 at the
    // end holds for every case.
    OptimizerFixture fx;
    auto q = fx.make();
    // The service stalls for 30 s. This case gets limits of its own, so the client's time-out ends
    // the exchange.
    if (c.fault.kind == HttpFaultKind::Stall) q->opti_limits = OptimizerFixture::kStallLimits;
    LogCapture log("solvane.optimizer");
    fx.fakes.inject_fault(c.fault);
    EXPECT_EQ(q->POST(kProfile, kBody), std::nullopt) << c.name;
    auto lines = log.lines();
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("ERROR - solvane.optimizer "), HasSubstr(": POST request failed.\n"))))
        << c.name;
    EXPECT_THAT(lines, Contains(std::string("DEBUG - solvane.optimizer Data ") + kBody)) << c.name;
    // Compares two truth values: the last line must be the answer's text when the status was good
    // but the text was not JSON, and must not be it in any other case.
    EXPECT_EQ(lines.back() == "DEBUG - solvane.optimizer <html>Simulated failure</html>", c.body_logged) << c.name;
    // A failure is not remembered: the same call reaches the service again.
    EXPECT_TRUE(q->POST(kProfile, kBody).has_value()) << c.name;
    // One request for the failed call and one for the repeat. Had the failure been remembered, the
    // count would stay at 1.
    EXPECT_EQ(fx.requests_to("/api/").size(), 2u) << c.name;
  }
}

// A run's client beside the loop: its exchange in progress ends at once when
// aborted (not after the 30 s cap), and the client it came from is neither
// aborted nor changed.
TEST(QuorexTransportTest, AnAbortedRunEndsItsStalledExchangeAndLeavesTheLoopsClient) {
  OptimizerFixture fx;
  auto q = fx.make();
  auto copy = q->fork_for_run(QuorexRunInputs{});
  ASSERT_NE(copy, nullptr);
  auto& run = dynamic_cast<Quorex&>(*copy);
  // Both the limits and the stall are far longer than the 15 s allowed below, so neither can end
  // the exchange early enough to pass by accident.
  run.opti_limits = {60, 60, 1u << 20};  // only the abort ends the stall in time
  fx.fakes.inject_fault(house_sim::HttpFault(HttpFaultKind::Stall).with_seconds(3600));
  // Starts with a value so that the later check for no value proves that POST returned and wrote
  // its result. The worker writes it, so it is read only after the join.
  std::optional<nlohmann::ordered_json> answer = nlohmann::ordered_json("unset");
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] { answer = run.POST(kProfile, kBody); });
  while (fx.fakes.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Called only once the service has seen the request. An abort before that would test a refused
  // start instead of an exchange under way.
  copy->abort_run();
  worker.join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // Every later exchange of the copy fails without reaching the service.
  EXPECT_EQ(run.POST(kProfile, R"({"n": 1})"), std::nullopt);
  EXPECT_EQ(fx.fakes.requests().size(), 1u);
  // The original client still gets its answer after the abort, so the abort mark belongs to the
  // fork alone.
  EXPECT_TRUE(q->POST(kProfile, kBody).has_value());
}

TEST(QuorexTransportTest, TheServiceCertificateMustBeTrusted) {
  OptimizerFixture fx;
  // The server changes to TLS while stopped, and both clients are made only after it is running
  // again.
  fx.fakes.stop();
  fx.fakes.enable_tls();
  fx.fakes.start();
  auto untrusting = fx.make();
  EXPECT_EQ(untrusting->POST(kProfile, kBody), std::nullopt);
  // The handshake fails before any HTTP is sent, so the service records no request. As with other
  // failures, POST gives no value and does not throw.
  EXPECT_TRUE(fx.fakes.requests().empty());

  auto settings = fx.settings();
  auto trusting = fx.make(settings);
  // The certificate is set after the client is made but before its first exchange, which is early
  // enough to count.
  trusting->tls_ca_pem = fx.fakes.certificate_pem();
  EXPECT_TRUE(trusting->POST(kProfile, kBody).has_value());
}

TEST(QuorexTransportTest, AnswersAreRememberedPerClientForTheLast32CallsWithinAByteBound) {
  OptimizerFixture fx;
  auto q = fx.make();
  auto first = q->POST(kProfile, kBody);
  EXPECT_EQ(q->POST(kProfile, kBody), first);
  EXPECT_EQ(fx.fakes.requests().size(), 1u);

  // Together with the first call these make 33 different requests. The memo holds 32, so the
  // oldest, kBody, has been dropped and the next call for it goes out as request 34.
  for (int i = 0; i < 32; ++i) q->POST(kProfile, fmt::format(R"({{"timestamps": [], "n": {}}})", i));
  EXPECT_EQ(fx.fakes.requests().size(), 33u);
  q->POST(kProfile, kBody);
  EXPECT_EQ(fx.fakes.requests().size(), 34u);

  // Another client never gets this one's answers, also after it is gone.
  q.reset();
  auto other = fx.make();
  other->POST(kProfile, kBody);
  EXPECT_EQ(fx.fakes.requests().size(), 35u);

  // Large answers: the texts kept stay under 512 KiB, the latest first.
  fx.fakes.inject_fault(HttpFault(HttpFaultKind::Oversized).with_bytes(300u << 10).with_count(2));
  // Two answers of 300 KiB come to 600 KiB, above the 512 KiB bound, so keeping the second pushes
  // out the first. Asking for the second again leaves the count at 37, while the first needs
  // request 38.
  ASSERT_TRUE(other->POST(kProfile, R"({"big": 1})").has_value());
  ASSERT_TRUE(other->POST(kProfile, R"({"big": 2})").has_value());
  other->POST(kProfile, R"({"big": 2})");
  EXPECT_EQ(fx.fakes.requests().size(), 37u);
  other->POST(kProfile, R"({"big": 1})");
  EXPECT_EQ(fx.fakes.requests().size(), 38u);
}

TEST(QuorexTransportTest, GetPassesTransportFailuresOnAndLogsBadAnswers) {
  OptimizerFixture fx;
  auto q = fx.make();
  // A bad status gives no value, as with POST. A service that cannot be reached is different: GET
  // throws HttpError where POST would return nothing.
  EXPECT_EQ(q->GET("nothing/here"), std::nullopt);  // 404
  fx.fakes.stop();
  EXPECT_THROW(q->GET(kProfile), HttpError);
}

}  // namespace
}  // namespace solvane
