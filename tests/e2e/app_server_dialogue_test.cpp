// The Codex dialogue against a real peer: the built program started as the
// mock's stdio app-server with the command line of a controlled Codex turn,
// its standard output fed to the dialogue line by line and every line the
// dialogue returns written to its standard input. This is the pairing a
// controlled child-process turn makes, without the run engine around it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/domain/harness/command_lines.hpp"
#include "core/domain/servers/dialogue.hpp"
#include "core/io/process/child_process.hpp"
#include "core/support/fs.hpp"
#include "tests/e2e/mock_harness_fixture.hpp"
#include "tests/patience.hpp"

namespace tallyforge::e2e {
namespace {

using domain::Dialogue;
using domain::DialogueStep;

class AppServerDialogueTest : public MockHarnessTest {
 protected:
  // Starts the mock on the controlled Codex command line with `env` added.
  void start(const Env& env) {
    domain::ArgvRequest request;
    request.bin = TALLYFORGE_BINARY;
    request.delivery = domain::PromptDelivery::protocol;
    const std::vector<std::string> argv = domain::build_codex_argv(request).args;
    ASSERT_GE(argv.size(), 2u);
    ASSERT_EQ(argv[1], "app-server");

    io::Command command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    command.environment.set("HOME", path("home"));
    command.environment.set("TALLYFORGE_INTERNAL_MOCK_HARNESS", "1");
    command.environment.set("MOCK_CODEX_APP_SERVER_LOG", log_path());
    for (const auto& [name, value] : env) {
      if (value) command.environment.set(name, *value);
    }
    command.working_dir = m_dir;
    command.stdin_mode = io::StdinMode::pipe;
    auto child = io::spawn_piped(std::move(command), nullptr);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    m_child.emplace(std::move(*child));
    auto pipe = m_child->take_stdin();
    ASSERT_TRUE(pipe.has_value());
    m_stdin = std::move(*pipe);
  }

  std::string log_path() const { return path("app-server.log"); }

  void write_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      ASSERT_TRUE(support::write_all(m_stdin.get(), line).has_value());
    }
  }

  // Feeds the peer's lines to the dialogue until it finishes. `after_each`
  // runs after every fed message and may write more lines (an interrupt).
  void converse(Dialogue& dialogue, const std::function<void(Dialogue&)>& after_each) {
    write_lines(domain::initialize_request(dialogue));
    const auto deadline = test_support::patient_deadline();
    for (;;) {
      const io::NextLine next = io::next_stdout_line(*m_child, deadline);
      ASSERT_EQ(next.kind, io::NextLine::Kind::line) << "the peer stopped before the end";
      const DialogueStep step = domain::on_dialogue_message(dialogue, next.bytes);
      write_lines(step.lines);
      if (step.kind == DialogueStep::Kind::done) return;
      after_each(dialogue);
    }
  }

  // Closes the peer's input and expects it to end cleanly.
  void finish() {
    m_stdin = support::Fd();
    const io::WaitOutcome outcome =
        io::wait_child_until(*m_child, test_support::patient_deadline());
    ASSERT_EQ(outcome.kind, io::WaitOutcome::Kind::exited);
    EXPECT_TRUE(WIFEXITED(outcome.raw_status) && WEXITSTATUS(outcome.raw_status) == 0);
    m_child.reset();
  }

  // The methods the peer received, in order.
  std::vector<std::string> received_methods() const {
    std::vector<std::string> methods;
    for (const std::string& line : lines_of(read_text(log_path()).value_or(""))) {
      const auto message = nlohmann::json::parse(line, nullptr, false);
      if (message.is_object() && message.contains("method")) {
        methods.push_back(message["method"].get<std::string>());
      }
    }
    return methods;
  }

  Dialogue new_codex_dialogue(const std::string& prompt) const {
    domain::DialogueSetup setup;
    setup.prompt = prompt;
    setup.cwd = m_dir;
    return *domain::new_dialogue(domain::ControlMechanism::codex_app_server, std::move(setup));
  }

  std::optional<io::PipedChild> m_child;
  support::Fd m_stdin;
};

TEST_F(AppServerDialogueTest, ATurnCompletes) {
  ASSERT_NO_FATAL_FAILURE(
      start({{"MOCK_CODEX_ECHO_PROMPT", ""}, {"MOCK_CODEX_COMPLETE_TURN", ""}}));
  Dialogue dialogue = new_codex_dialogue("hello there");
  ASSERT_NO_FATAL_FAILURE(converse(dialogue, [](Dialogue&) {}));
  ASSERT_NO_FATAL_FAILURE(finish());

  EXPECT_EQ(dialogue.state, domain::DialogueState::finished);
  EXPECT_EQ(dialogue.answer_text, "hello there");
  EXPECT_EQ(dialogue.session_id, "mock-codex-thread");
  EXPECT_EQ(dialogue.reported_model, "mock-codex-default");
  EXPECT_EQ(received_methods(),
            (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start"}));
  // The first line the peer got is the dialogue's golden opening.
  EXPECT_EQ(
      lines_of(read_text(log_path()).value_or("")).front(),
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"tallyforge","title":"tallyforge","version":"0.28.1"}}})");
}

TEST_F(AppServerDialogueTest, ATurnIsInterruptedAndRedirectedInTheSameThread) {
  // The mock's turns stay open, so each one ends only by an interrupt.
  ASSERT_NO_FATAL_FAILURE(start({{"MOCK_CODEX_ECHO_PROMPT", ""}}));
  Dialogue dialogue = new_codex_dialogue("first");
  int interrupts = 0;
  std::vector<std::optional<std::string>> threads_at_interrupt;
  ASSERT_NO_FATAL_FAILURE(converse(dialogue, [&](Dialogue& d) {
    const auto running = domain::running_turn(d);
    // Interrupt once the running turn has said something: first with a
    // redirection, then without, which ends the dialogue.
    const bool first_said = interrupts == 0 && d.answer_text == "first";
    const bool second_said = interrupts == 1 && d.answer_text == "second";
    if (!running || !(first_said || second_said)) return;
    std::optional<std::string> redirection;
    if (first_said) redirection = "second";
    const std::optional<std::string> line = domain::interrupt_request(d, redirection);
    ASSERT_TRUE(line.has_value());
    threads_at_interrupt.push_back(running->first);
    ++interrupts;
    write_lines({*line});
    // Taken as soon as written, as over standard streams; the turn is
    // still running, so nothing more is sent yet.
    EXPECT_EQ(domain::settle_interrupt(d, true).kind, DialogueStep::Kind::quiet);
  }));
  ASSERT_NO_FATAL_FAILURE(finish());

  EXPECT_EQ(interrupts, 2);
  // The redirected turn's answer replaces the interrupted one's.
  EXPECT_EQ(dialogue.answer_text, "second");
  EXPECT_EQ(threads_at_interrupt,
            (std::vector<std::optional<std::string>>{"mock-codex-thread", "mock-codex-thread"}));
  EXPECT_EQ(received_methods(),
            (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start",
                                      "turn/interrupt", "turn/start", "turn/interrupt"}));
  // The redirected turn went to the thread the first one opened, and both
  // interrupts were addressed (the mock logs a marker otherwise).
  const std::string log = read_text(log_path()).value_or("");
  EXPECT_NE(log.find(R"("input":[{"text":"second","type":"text"}])"), std::string::npos);
  EXPECT_EQ(log.find("INTERRUPT_MISADDRESSED"), std::string::npos);
  std::size_t turn_starts_on_thread = 0;
  for (const std::string& line : lines_of(log)) {
    if (line.find("\"method\":\"turn/start\"") != std::string::npos &&
        line.find("\"threadId\":\"mock-codex-thread\"") != std::string::npos) {
      ++turn_starts_on_thread;
    }
  }
  EXPECT_EQ(turn_starts_on_thread, 2u);
}

}  // namespace
}  // namespace tallyforge::e2e
