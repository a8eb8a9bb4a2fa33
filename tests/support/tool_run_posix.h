// Runs one of the project's programs as a separate process, the way a
// publisher or a script would, and captures what it printed and its exit
// status. POSIX only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

extern char** environ;

namespace velmora::test {

struct ToolRun {
  int exitCode = -1;  // -1 when it did not start or did not exit normally
  std::string out;
  std::string err;
};

// Starts program with args and does not wait for it: standard input and
// output are /dev/null, standard error goes to the file errPath (empty:
// /dev/null). The process id, or -1 when it could not be started.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& errPath = {}) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Runs program with args, in the working directory cwd (empty: this
// process's). Its standard input is /dev/null; its output goes through the
// files "stdout" and "stderr" in outputDir.
inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& outputDir,
                          const std::filesystem::path& cwd = {}) {
  const std::string outPath = (outputDir / "stdout").string();
  const std::string errPath = (outputDir / "stderr").string();
  const std::string cwdText = cwd.string();
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!cwdText.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwdText.c_str());
  pid_t pid = -1;
  ToolRun run;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadBytes(outPath);
  run.err = ReadBytes(errPath);
  return run;
}

// Runs program with args and its standard error on a pseudo-terminal, with
// standard input and output on /dev/null, and the delay before a progress
// line is drawn set to progressDelayMs (empty: the tool's own). err is what
// the terminal received, each line break as CR LF; out stays empty.
inline ToolRun RunProgramOnTerminal(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::string& progressDelayMs = {}) {
  ToolRun run;
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    if (terminal >= 0) close(terminal);
    return run;
  }
  const std::string side = ptsname(terminal);

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  constexpr const char* kDelayName = "VELMORA_PROGRESS_DELAY_MS=";
  std::vector<std::string> variables;
  for (char** variable = environ; *variable; ++variable) {
    if (std::strncmp(*variable, kDelayName, std::strlen(kDelayName)) != 0) {
      variables.emplace_back(*variable);
    }
  }
  if (!progressDelayMs.empty()) variables.push_back(kDelayName + progressDelayMs);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, side.c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(terminal);
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Everything written is in the terminal's buffer by now; the other side
  // is closed, so reading ends with an error once it is drained.
  const int flags = fcntl(terminal, F_GETFL);
  fcntl(terminal, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    run.err.append(buffer, static_cast<std::size_t>(got));
  }
  close(terminal);
  return run;
}

}  // namespace velmora::test
