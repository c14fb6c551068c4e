// The scripting variables of the mock harness, as `tallyforge mock-harness
// --help` lists them: one row per variable, in the order the mock consults
// them (start-up actions, then the modes, then the default reply). A new
// variable gets its row here; a unit test checks that every MOCK_ name the
// mock's sources use has one.
//
// Constants only; thread-safe.
#pragma once

#include "app/cli/parser.hpp"
#include "app/mock_harness/http_faults.hpp"

namespace tallyforge::app::mock_harness {

// The array's length follows from its rows, so adding one needs no other change here, but its
// place matters because the order is the documented one. Names holding <N> or <X> stand for a
// family: MOCK_EXIT_<N> covers MOCK_EXIT_1, MOCK_EXIT_2 and so on. Adjacent string literals are
// joined with nothing between them, so a text split over source lines must carry its own space at
// the break. Numbers and defaults in the texts are typed by hand: the 600000 and 250 ms of the
// reply window and the default reply {"result":"mock ok"} repeat constants in oneshot.cpp and must
// change with them.
inline constexpr EnvironmentHelp k_mock_variables[] = {
    // Start-up: each acts, then the selection of a mode goes on.
    {"MOCK_HOLD_FILE",
     "Before anything else, wait (at most 30 s, else exit 2) until this file holds a line with "
     "the mock's pid; the file is created if missing"},
    {"MOCK_ARGV_FILE", "Write the mock's arguments to this file, one per line"},
    {"MOCK_CODEX_VERSION",
     "A lone --version argument prints \"codex-cli <value>\" (else MOCK_STDOUT, else "
     "{\"result\":\"mock ok\"}); also the default client_version of models_cache.json"},
    {"MOCK_CODEX_VERSION_DELAY_MS", "Milliseconds --version waits before answering"},
    {"MOCK_CODEX_VERSION_EXIT", "Exit status of --version (else MOCK_EXIT, else 0)"},
    {"MOCK_CODEX_PLUGINS_LOG",
     "For an app-server or exec command line, append a JSON line naming the plugin directories "
     "loaded from $CODEX_HOME/plugins (when the plugins feature is on)"},
    {"MOCK_CODEX_PLUGINS_LIST_FAULT", "Set: listing $CODEX_HOME/plugins fails (exit 101)"},
    {"MOCK_CODEX_CATALOG_LOG",
     "For an app-server or exec command line, append a JSON line on the model catalog: the "
     "models of the -c model_catalog_json file, or else a fetch that writes models_cache.json in "
     "$CODEX_HOME (default ~/.codex)"},
    {"MOCK_CODEX_CATALOG_FETCH_MS", "Milliseconds the catalog fetch takes"},
    {"MOCK_CODEX_CATALOG_FAULT",
     "fail: the fetch fails; hang: it hangs (an app-server then waits for stdin to close and "
     "exits 0); exit: it fails and an app-server exits 1"},
    {"MOCK_CODEX_CATALOG_THEN_EXIT", "Set: an app-server exits 0 right after its catalog fetch"},
    {"MOCK_CODEX_CACHE_VERSION", "The client_version written to models_cache.json"},
    {"MOCK_CODEX_CACHE_CORRUPT",
     "json, time, empty or models: write a models_cache.json that is not JSON, has a bad "
     "fetched_at, lists no models, or lists a null model"},
    {"CODEX_MOCK_<X>", "Read in place of MOCK_CODEX_<X> when that is not set"},
    {"CODEX_MOCK_FAULT",
     "vary-version: --version appends a build id that differs at every start; under app-server "
     "--listen, a scripted daemon fault (never-listen, late-listener, stall-upgrade, "
     "refuse-upgrade, ping-pong, refuse-initialize, thread-start-no-thread, "
     "close-at-thread-start, refuse-thread-start, thread-start-bad-id, slow-turn-reply, "
     "early-frames, loaded-cursor-number, refuse-loaded, loaded-bad-id, loaded-endless, "
     "loaded-cycle, rollout-env, malformed-thread-frames, leak-env, escape-marker, "
     "unsubscribe-odd-status, shell-no-completion, refuse-shell, silent-shell, shell-hangup, "
     "fail-shell, shell-completes-first)"},
    // Modes: the first that is set decides what the process does.
    {"MOCK_NATIVE_GRANDCHILD_MS",
     "Start a shell grandchild that ignores SIGTERM, prints MOCK_STDOUT and MOCK_STDERR and runs "
     "about this many milliseconds; exit with its status"},
    {"MOCK_TICK_FILE", "The grandchild appends an x to this file every 50 ms"},
    {"MOCK_ECHO_PWD", "Set: print PWD=<$PWD> and exit 0"},
    {"MOCK_ECHO_ENV", "A variable name: print NAME=<its value> and exit 0"},
    {"MOCK_CAT_FILE", "Print this file's contents and exit 0"},
    {"MOCK_TURN_LOG",
     "Act as a streaming-turn harness: answer each stdin line with a result line, logging "
     "TURN_STARTED, every line read, INTERRUPTED and TURN_ENDED to this file; a non-empty "
     "MOCK_STDOUT is printed first as a greeting"},
    {"MOCK_TURN_RESULT",
     "The result line of every turn (default a stream-json result of session mock-session)"},
    {"MOCK_TURN_RESULT_DELAY_MS", "Milliseconds (0 to 600000) to wait before each result line"},
    {"MOCK_TURN_ONCE", "Set: exit 0 after the first answered turn"},
    {"MOCK_INTERRUPT_GATE",
     "An interrupted turn (stream turns, the ACP agent, the HTTP control server) ends only once "
     "this file exists, and so does the HTTP control server's slow-setup set-up; at most 30 s, "
     "else exit 2"},
    {"MOCK_TURN_BEGIN_GATE",
     "A stream turn after the first begins with a system init line, printed only once this file "
     "exists; at most 30 s, else exit 2"},
    {"MOCK_TURN_HOLD",
     "Set: the first turn answers no message, only an interrupt (a control_request line)"},
    {"MOCK_CODEX_APP_SERVER_LOG",
     "Act as `codex app-server` on stdin and stdout (JSON-RPC, one message per line): "
     "initialize, thread/start, thread/resume, turn/start with its turn script and "
     "turn/interrupt; every line read, RESUME_UNADDRESSED, INTERRUPT_MISADDRESSED and "
     "DIED_AFTER_INTERRUPT are logged to this file"},
    {"MOCK_CODEX_OVERLOAD_ATTEMPTS",
     "An unsigned number N (else exit 101): with MOCK_ATTEMPT_FILE, attempts 1 to N answer "
     "every turn/start with an overload error and a failed turn (default 0)"},
    {"MOCK_CODEX_OVERLOAD_AFTER_TOOL",
     "Set: an overloaded turn sends the two captured tool frames before its error"},
    {"MOCK_CODEX_ECHO_PROMPT",
     "Set: the answer is the turn/start input's text items joined by newlines, not \"still "
     "working\""},
    {"MOCK_CODEX_TOOL_EVENTS",
     "Set: a turn sends a captured command execution (item/started, item/completed) after "
     "its agent message"},
    {"MOCK_CODEX_TOOL_STARTED_ONLY", "Set: of those, only item/started is sent"},
    {"MOCK_CODEX_NON_STRING_COMMAND", "Set: the captured item's command is an object"},
    {"MOCK_CODEX_COMPLETE_TURN",
     "Set: a turn ends with turn/completed; otherwise it stays open until an interrupt"},
    {"MOCK_CODEX_DIE_ON_INTERRUPT",
     "Set: after answering an interrupt, log DIED_AFTER_INTERRUPT and exit 0"},
    {"MOCK_CODEX_MODEL",
     "The model a new or resumed thread reports (default the request's model, else "
     "mock-codex-default)"},
    {"MOCK_CODEX_OMIT_MODEL", "Set: threads report no model (wins over MOCK_CODEX_MODEL)"},
    // The app-server daemon (`app-server --listen unix://PATH`).
    {"CODEX_MOCK_DIR",
     "Directory of the daemon's state-<pid>.json, server-<pid>.json, conn-<pid>-<id>.jsonl and "
     "threads/ files (created 0700, files 0600)"},
    {"CODEX_MOCK_SHIM", "Set: the daemon runs as the child of a shim process that waits for it"},
    {"CODEX_MOCK_EXIT_FIRST",
     "A marker file: the start that creates it exits 1, later starts serve"},
    {"CODEX_MOCK_SERVER_BYTES", "Bytes the daemon allocates and holds for its whole life"},
    {"CODEX_MOCK_HELPER", "Set: the daemon starts a sleeping helper child"},
    {"CODEX_MOCK_STARTUP_FETCH",
     "PORT BYTES: at start-up send GET BYTES to 127.0.0.1:PORT and read the answer"},
    {"CODEX_MOCK_BROADCAST", "Set: thread notifications go to every connection"},
    {"CODEX_MOCK_IGNORE_UNSUBSCRIBE",
     "Set: unsubscribing never closes a thread (else the last subscriber leaving closes one "
     "opened with config.thread_unload_delay_secs 0; any other thread stays loaded, its writer "
     "file under $CODEX_HOME/sessions locked against `exec resume`)"},
    {"CODEX_MOCK_THREAD_BYTES", "Bytes each loaded thread holds"},
    {"CODEX_MOCK_EARLY_FRAMES",
     "Early status frames sent before a thread/start reply under the fault early-frames "
     "(default 1)"},
    {"CODEX_MOCK_LOADED_PAGE", "Page size of thread/loaded/list (at least 1; default no limit)"},
    {"CODEX_MOCK_OPEN_DELAYS_MS",
     "Comma-separated milliseconds the first, second, ... thread/start of the daemon waits"},
    {"MOCK_CODEX_HOLD_OPEN_UNTIL",
     "In a thread's environment: its thread/start waits (at most 60 s) until this file exists"},
    {"MOCK_CODEX_UNSUBSCRIBE_DELAY_MS",
     "In a thread's environment: milliseconds a thread/unsubscribe of it waits"},
    {"MOCK_CODEX_HOLD_UNTIL", "In a thread's environment: a turn is held until this file exists"},
    {"MOCK_CODEX_TICK_MS",
     "In a thread's environment: a held turn sends a tick message every this many milliseconds"},
    {"MOCK_CODEX_RUN_COMMAND",
     "In a thread's environment: a turn runs this `sh -c` command in its own process group and "
     "reports its output"},
    {"MOCK_CODEX_REQUEST_APPROVAL",
     "In a thread's environment: ask the client for approval before running the command"},
    {"MOCK_CODEX_SHUT_READ_ON_APPROVAL",
     "In a thread's environment: shut the requester's read side before asking for approval"},
    {"MOCK_CODEX_INTERRUPT_SILENT", "In a thread's environment: turn/interrupt gets no reply"},
    {"MOCK_CODEX_INTERRUPT_THREAD_NOT_FOUND",
     "In a thread's environment: turn/interrupt is answered with thread not found"},
    {"MOCK_CODEX_INTERRUPT_AT_TURN_END",
     "In a thread's environment: turn/interrupt completes the running turn, then is answered "
     "with no active turn to interrupt"},
    {"MOCK_CODEX_UNSUBSCRIBE_REFUSE", "In a thread's environment: thread/unsubscribe is refused"},
    {"MOCK_RPC_REFUSE",
     "A JSON-RPC method (initialize, thread/start, thread/resume, turn/start, session/new, "
     "session/prompt): the ACP agent, the stdio app-server, and the daemon for a thread whose "
     "environment sets it, answer that request with an error instead of serving it"},
    {"MOCK_RPC_ERROR",
     "The error value of that answer, as JSON (default {\"code\":-32603,\"message\":\"the "
     "mock refuses <method>\"})"},
    {"MOCK_ACP_LOG",
     "Act as an ACP agent on stdin and stdout: a prompt asks for a permission, a cancel ends "
     "the turn; every line read and PERMISSION_ANSWERED are logged to this file"},
    {"MOCK_ACP_COMPLETE_TURN", "Set: the ACP prompt turn ends once its permission is answered"},
    {"MOCK_ACP_LONG_LINE",
     "Set: a prompt is answered with one session/update line a byte longer, with its newline, "
     "than 64 MiB, and nothing else"},
    {"MOCK_ACP_QUIET_CANCEL",
     "Set: a cancel ends the ACP turn without the cancellation notice, so the turn streams no "
     "answer chunk"},
    {"MOCK_ACP_STAY_AFTER_CANCEL",
     "Set: a cancel ends the ACP turn but not the process, which waits for the next prompt"},
    {"MOCK_HTTP_CONTROL_LOG",
     "Act as an OpenCode-style HTTP control server on 127.0.0.1 at --port N (session ses_mock, "
     "a prompt, the event stream, permission answers, the interrupt; exit about 1.5 s after the "
     "interrupt); every request line and body, and PERMISSION_ANSWERED, are logged to this file"},
    {"MOCK_HTTP_CONTROL_FAULT", k_http_fault_help},
    {"MOCK_REPLY_AFTER_LINES",
     "Read this many stdin lines, then print MOCK_STDOUT with a newline (MOCK_STDERR on stderr) "
     "and exit with MOCK_EXIT"},
    {"MOCK_REPLY_DELAY_MS",
     "After those lines, keep reading this many milliseconds (0 to 600000); stdin closing "
     "meanwhile ends the mock with status 0 and no reply"},
    {"MOCK_REQUEST_FILE",
     "Write the stdin lines read to this file (without MOCK_REPLY_DELAY_MS, lines arriving "
     "within 250 ms more are included)"},
    {"MOCK_ECHO_STDIN", "Set: print all of stdin and exit 0"},
    {"MOCK_CAT_ARG_AFTER",
     "A flag: print the file named by the argument after it (nothing when it is absent)"},
    {"MOCK_FAIL_IF_MODEL",
     "A model id: when the arguments hold --model <it>, print MOCK_FAIL_STDERR on stderr and "
     "exit 1"},
    {"MOCK_FAIL_STDERR", "The text of that failure (default \"error: model not found: <model>\")"},
    // The default reply.
    {"MOCK_LOG_FILE",
     "Append S before the MOCK_SLEEP_MS wait, E after it, and COMPLETE after a streamed reply"},
    {"MOCK_SLEEP_MS", "Milliseconds to wait before replying"},
    {"MOCK_STDERR", "Text written to stderr before the reply"},
    {"MOCK_STDOUT", "The reply printed on stdout (default {\"result\":\"mock ok\"})"},
    {"MOCK_STDOUT_<N>", "The reply of attempt N, counted by MOCK_ATTEMPT_FILE"},
    {"MOCK_STDOUT_FILE",
     "A file whose contents are the reply, for replies longer than a "
     "variable may hold (wins over MOCK_STDOUT)"},
    {"MOCK_STDOUT_FILE_<N>", "The reply file of attempt N (wins over MOCK_STDOUT_<N>)"},
    {"MOCK_EXIT", "Exit status after the reply (default 0)"},
    {"MOCK_EXIT_<N>", "Exit status of attempt N"},
    {"MOCK_ATTEMPT_FILE",
     "A counter file, raised by one under a lock at every reply and at every start of the "
     "stdio app-server; its value is the attempt N"},
    {"MOCK_PRESERVE_STDOUT",
     "1: print the reply as written; otherwise the session-id keys the imitated harness would "
     "not print are removed from it"},
    {"MOCK_STREAM_CHUNK_BYTES",
     "Write the reply in pieces of this many bytes, MOCK_STREAM_DELAY_MS apart, then exit 0"},
    {"MOCK_STREAM_DELAY_MS",
     "Write the reply line by line, this many milliseconds apart, then "
     "exit 0"},
};

}  // namespace tallyforge::app::mock_harness
