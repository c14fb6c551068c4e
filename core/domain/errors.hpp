// CoreError: the program's one user-facing error type.
//
// Every operation that fails for a reason a user must read returns a
// CoreError (through Result<T>). Each kind has one named constructor that
// takes exactly the values its text shows and renders the fixed text at once;
// message() is what the user reads after "tallyforge: ". Raising code never
// adds a prefix or suffix of its own. Raising an error never prints anything:
// only the dispatcher in app/ turns one into output and exit status 2.
//
// Field conventions of the constructors: texts are inserted unchanged (lists
// of names arrive already joined by ", "), except that a value the text
// quotes in backticks is cut after a few hundred characters with "…" and its
// length (support::cut_quoted_value), counts are written in decimal, a
// SystemError renders as the system's message plus " (os error N)", and the
// JSON writer's error arrives already rendered by the JSON layer.
//
// Thread-safe as a value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/support/os_error.hpp"

namespace tallyforge::domain {

// An operating-system error: rendered as the system's message for the error
// number followed by " (os error N)", or as its own message when it has no
// number.
struct SystemError {
  int code = 0;
  std::string message;

  static SystemError from_errno(int code);
  static SystemError from_message(std::string message);
  // The error number alone when there is one (the step it names is left
  // out: the texts that carry a SystemError name their file themselves),
  // else the error's own message.
  static SystemError from_os_error(const support::OsError& error);
  std::string text() const;
};

// Where a setting that conflicts with `--format text` came from. The case
// alone chooses the explanation of the conflict; only a configuration file
// carries a value (its path as text).
class SettingSource {
 public:
  enum class Kind : std::uint8_t { stream_flag, stream_in_config_file, stream_env, compact_flag };

  static SettingSource stream_flag() { return SettingSource(Kind::stream_flag, {}); }
  static SettingSource stream_in_config_file(std::string_view path) {
    return SettingSource(Kind::stream_in_config_file, std::string(path));
  }
  static SettingSource stream_env() { return SettingSource(Kind::stream_env, {}); }
  static SettingSource compact_flag() { return SettingSource(Kind::compact_flag, {}); }

  Kind kind() const noexcept { return m_kind; }
  // The configuration file's path; empty for the other cases.
  const std::string& path() const noexcept { return m_path; }

 private:
  SettingSource(Kind kind, std::string path) : m_kind(kind), m_path(std::move(path)) {}

  Kind m_kind;
  std::string m_path;
};

// How the setting reads inside a message: "--stream", "`stream = true` in
// {path} (the --stream setting)", "TALLYFORGE_STREAM (the --stream setting)"
// or "--compact".
std::string fmt_setting_source(const SettingSource& source);

// The fallback run mode as a message names it: "`--run-mode fallback`" when
// the user chose it, "the default run mode `fallback`" when it was left alone.
std::string_view fmt_run_mode_source(bool run_mode_explicit);

// The unix-socket address limit (sizeof sun_path, terminating NUL included)
// that control socket paths are measured against.
inline constexpr std::uint64_t k_unix_socket_path_limit = 108;

// One kind per user-facing failure, in declaration order; the order is never
// persisted or transmitted.
enum class CoreErrorKind : std::uint8_t {
  no_harness_selected,
  unknown_harness,
  unknown_variant,
  variant_env_file_read,
  variant_env_file_not_private,
  variant_env_file_line,
  variant_env_from_unset,
  conflicting_sync_settings,
  mock_harness_not_selected,
  mock_harness_executable,
  timeout_too_large,
  no_prompt,
  stdin_prompt_file_repeated,
  stdin_read_twice,
  batch_needs_single_harness,
  batch_with_resume,
  incompatible_with_chain,
  incompatible_with_multi_model,
  resume_needs_single_harness,
  resume_unsupported,
  fork_unsupported,
  session_needs_single_harness,
  session_with_batch,
  session_unsupported,
  session_not_continuable_under_control,
  session_format_unsupported,
  session_harness_mismatch,
  no_session_store_dir,
  session_name_too_long,
  session_store_access,
  mode_unsupported,
  reasoning_unsupported,
  reasoning_needs_model,
  harness_config_read,
  harness_config_unparsable,
  no_hook_mapping,
  no_global_hook_location,
  global_hook_dir_unresolved,
  global_sync_with_project_settings,
  no_pre_tool_gate,
  mock_rules_read,
  mock_rules_invalid,
  mock_action_unsupported,
  mock_hook_refused,
  hook_command_whitespace,
  invalid_hook_plugin_name,
  hook_command_unsafe,
  mock_hook_wiring,
  harness_config_write,
  starter_config_exists,
  starter_config_write,
  prompt_file_read,
  system_file_read,
  schema_file_read,
  invalid_schema,
  invalid_stream,
  text_format_conflict,
  config_file_read,
  config_file_invalid,
  env_override_invalid,
  invalid_bin_override,
  invalid_env_option,
  output_write,
  history_access,
  no_history_dir,
  history_format_conflict,
  history_record_not_indexed,
  invalid_history_label,
  invalid_history_cursor,
  control_needs_session,
  control_unsupported,
  control_needs_single_harness,
  control_with_batch,
  control_needs_unix_socket,
  stream_under_server_control,
  control_with_schema,
  control_mode_in_environment,
  control_format_conflict,
  control_model_unreachable,
  control_socket_path_too_long,
  control_socket_open,
  no_session_dir,
  invalid_input,
  session_dir_not_utf8,
  json_output,
  stdout_write,
  // The inputs of `run` checked before anything starts.
  prompt_with_nul,
  working_dir_unusable,
  output_dir_unusable,
  // Private temporary files and threads.
  temp_file_write,
  thread_start,
};

class CoreError {
 public:
  CoreErrorKind kind() const noexcept { return m_kind; }
  const std::string& message() const noexcept { return m_message; }

  static CoreError no_harness_selected();
  static CoreError unknown_harness(std::string_view id, std::string_view valid_ids);
  static CoreError unknown_variant(std::string_view selector, std::string_view harness,
                                   std::string_view variant);
  static CoreError variant_env_file_read(std::string_view path, const SystemError& error);
  static CoreError variant_env_file_not_private(std::string_view path);
  static CoreError variant_env_file_line(std::string_view path, std::uint64_t line);
  static CoreError variant_env_from_unset(std::string_view name);
  static CoreError conflicting_sync_settings(std::string_view file, std::string_view first,
                                             std::string_view second);
  static CoreError mock_harness_not_selected(std::string_view selector);
  static CoreError mock_harness_executable(const SystemError& error);
  static CoreError timeout_too_large(std::uint64_t seconds);
  static CoreError no_prompt();
  static CoreError stdin_prompt_file_repeated(std::uint64_t count);
  static CoreError stdin_read_twice(std::uint64_t count);
  static CoreError batch_needs_single_harness(std::string_view selected, std::uint64_t count);
  static CoreError batch_with_resume();
  // feature and reason are fixed phrases of the raising check; the flag says
  // whether the user chose the fallback run mode (see fmt_run_mode_source).
  static CoreError incompatible_with_chain(std::string_view feature, std::string_view reason,
                                           bool run_mode_explicit);
  static CoreError incompatible_with_multi_model(std::string_view feature, std::string_view reason);
  static CoreError resume_needs_single_harness(std::string_view selected, std::uint64_t count);
  static CoreError resume_unsupported(std::string_view harness, std::string_view supported);
  static CoreError fork_unsupported(std::string_view harness, std::string_view supported);
  static CoreError session_needs_single_harness(std::string_view selected, std::uint64_t count);
  static CoreError session_with_batch();
  static CoreError session_unsupported(std::string_view harness, std::string_view supported);
  // mechanisms: the ids of the harnesses whose control mechanism continues a
  // session, joined by ", "; mechanism: the harness's mechanism name.
  static CoreError session_not_continuable_under_control(std::string_view session,
                                                         std::string_view harness,
                                                         std::string_view mechanisms,
                                                         std::string_view mechanism);
  static CoreError session_format_unsupported(std::string_view harness, std::string_view format,
                                              std::string_view formats);
  static CoreError session_harness_mismatch(std::string_view session,
                                            std::string_view bound_harness,
                                            std::string_view harness);
  static CoreError no_session_store_dir();
  // slug_bytes: the length of the name's session slug, which names its file;
  // limit: the longest slug the store can write.
  static CoreError session_name_too_long(std::string_view session, std::uint64_t slug_bytes,
                                         std::uint64_t limit);
  // path: the session store directory; error: what kept it from being
  // used, a refused directory naming itself.
  static CoreError session_store_access(std::string_view path, const SystemError& error);
  static CoreError mode_unsupported(std::string_view harness, std::string_view mode,
                                    std::string_view supported);
  static CoreError reasoning_unsupported(std::string_view harness, std::string_view capable);
  static CoreError reasoning_needs_model(std::string_view harness);
  static CoreError harness_config_read(std::string_view path, const SystemError& error);
  static CoreError harness_config_unparsable(std::string_view path, std::string_view reason);
  static CoreError no_hook_mapping(std::string_view harness);
  static CoreError no_global_hook_location(std::string_view harness);
  static CoreError global_hook_dir_unresolved(std::string_view harness, std::string_view variable);
  // An empty or relative HOME or XDG_CONFIG_HOME: files would land under the
  // current directory. The same kind as an unset variable.
  static CoreError global_hook_dir_not_absolute(std::string_view harness, std::string_view variable,
                                                std::string_view value);
  static CoreError global_sync_with_project_settings(std::string_view harness);
  static CoreError no_pre_tool_gate(std::string_view harness);
  static CoreError mock_rules_read(std::string_view path, const SystemError& error);
  static CoreError mock_rules_invalid(std::string_view path, std::string_view reason);
  static CoreError mock_action_unsupported(std::string_view harness, std::string_view action);
  static CoreError mock_hook_refused(std::string_view harness, std::string_view reason);
  static CoreError hook_command_whitespace(std::string_view path);
  static CoreError invalid_hook_plugin_name(std::string_view name);
  static CoreError hook_command_unsafe(std::string_view path, std::string_view character);
  static CoreError mock_hook_wiring(std::string_view reason);
  static CoreError harness_config_write(std::string_view path, const SystemError& error);
  static CoreError starter_config_exists(std::string_view path);
  static CoreError starter_config_write(std::string_view path, const SystemError& error);
  static CoreError prompt_file_read(std::string_view path, const SystemError& error);
  static CoreError system_file_read(std::string_view path, const SystemError& error);
  static CoreError schema_file_read(std::string_view path, const SystemError& error);
  static CoreError invalid_schema(std::string_view reason);
  static CoreError invalid_stream(std::string_view reason);
  static CoreError text_format_conflict(const SettingSource& source);
  static CoreError config_file_read(std::string_view path, const SystemError& error);
  static CoreError config_file_invalid(std::string_view path, std::string_view reason);
  static CoreError env_override_invalid(std::string_view reason);
  static CoreError invalid_bin_override(std::string_view value);
  static CoreError invalid_env_option(std::string_view value);
  static CoreError output_write(std::string_view path, const SystemError& error);
  static CoreError history_access(std::string_view path, const SystemError& error);
  static CoreError no_history_dir();
  static CoreError history_format_conflict(std::string_view harness, std::string_view needed,
                                           std::string_view selected);
  static CoreError history_record_not_indexed(std::string_view history_id);
  static CoreError invalid_history_label(std::string_view reason);
  static CoreError invalid_history_cursor(std::string_view value);
  static CoreError control_needs_session();
  static CoreError control_unsupported(std::string_view harness, std::string_view capable);
  static CoreError control_needs_single_harness(std::string_view selected);
  static CoreError control_with_batch();
  static CoreError control_needs_unix_socket();
  static CoreError stream_under_server_control(std::string_view harness);
  static CoreError control_with_schema();
  static CoreError control_mode_in_environment(std::string_view harness, std::string_view mode);
  static CoreError control_format_conflict(std::string_view harness, std::string_view needed,
                                           std::string_view selected);
  // given: how the model was asked for, "`--model X`" or "the configured
  // model `X`".
  static CoreError control_model_unreachable(std::string_view harness, std::string_view mechanism,
                                             std::string_view given);
  // States the path's length plus its terminating NUL against
  // k_unix_socket_path_limit.
  static CoreError control_socket_path_too_long(std::string_view path);
  static CoreError control_socket_open(std::string_view path, const SystemError& error);
  static CoreError no_session_dir();
  static CoreError invalid_input(std::string_view reason);
  static CoreError session_dir_not_utf8(std::string_view path);
  // error: the JSON writer's error as the JSON layer renders it (its message,
  // then " at line L column C" when it has a position).
  static CoreError json_output(std::string_view error);
  static CoreError stdout_write(const SystemError& error);
  // The inputs of `run` checked before anything starts. `source` says where
  // a prompt came from ("--prompt", "--prompt-file notes.txt", "standard
  // input (--prompt-file -)"), with its place in a batch when there is one.
  static CoreError prompt_with_nul(std::string_view source);
  static CoreError working_dir_unusable(std::string_view path, const SystemError& error);
  static CoreError output_dir_unusable(std::string_view path, const SystemError& error);

  // path: the private temporary file a long input was to be written to.
  static CoreError temp_file_write(std::string_view path, const SystemError& error);
  // what: the thread, as a fixed phrase of the raising code ("a worker thread").
  static CoreError thread_start(std::string_view what, const SystemError& error);

 private:
  CoreError(CoreErrorKind kind, std::string message)
      : m_kind(kind), m_message(std::move(message)) {}

  CoreErrorKind m_kind;
  std::string m_message;
};

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace tallyforge::domain
