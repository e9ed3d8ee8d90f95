// Shell completion with names that teammates chose: the real completion functions of bash, zsh
// and fish, fed by the real lockwell binary from names fetched from a real relay. A name is
// offered as the very word it is and never runs: each hostile name below would touch the file
// "owned" in the shell's folder if a shell expanded it.
#include <algorithm>
#include <set>

#include "tests/support/lockwell_process_fixture.h"

namespace lockwell::cli {
namespace {

using testing::Env;
using testing::Outcome;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

const Words& hostile_names() {
  static const Words names = {
      "$(touch owned)",
      "`touch owned`",
      "x;touch owned",
      "x&&touch owned",
      "x|touch owned",
      "it's",
      "say \"hi\"",
      "two words",
      "two  blanks",
      "*",
      "glob?[ab]",
      "$HOME",
      "${IFS}x",
      "back\\slash",
      "~root",
      "-dash",
      "'",
      "\"",
      "!!",
      "名前",
  };
  return names;
}

// A word as a POSIX shell reads it back: in apostrophes.
std::string sh_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Completion : public testing::LockwellProcessTest {
 protected:
  void SetUp() override {
    LockwellProcessTest::SetUp();
    set_up_person();
    work_ = root_ / "work";
    fs::create_directories(work_);
  }

  // Runs argv (a shell) in the work folder with lockwell on PATH and this test's account;
  // stdout is the answer.
  std::string run_shell(std::vector<std::string> argv) {
    Env env = environment({});
    env["PATH"] = fs::path(LOCKWELL_BINARY_DIR "/app").string() + ":/usr/bin:/bin";
    env["HOME"] = root_.string();
    const fs::path out = root_ / "shell.out", err = root_ / "shell.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(work_.c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout) ||
          !std::freopen(err.c_str(), "w", stderr)) {
        ::_exit(125);
      }
      for (const auto& [name, value] : env) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << argv[0] << ": " << testing::read_all(err);
    return testing::read_all(out);
  }

  // The words a shell offers for the command line `typed` (each word as typed, quotes
  // included; the last one is being completed), one per NUL-terminated entry.
  Words offers(const std::string& shell, const Words& typed) {
    std::string script;
    std::string array;
    for (const std::string& word : typed) array += " " + sh_quoted(word);
    std::string text;
    if (shell == "bash") {
      script = "eval \"$(lockwell completion bash)\"\nCOMP_WORDS=(" + array +
               ")\nCOMP_CWORD=" + std::to_string(typed.size() - 1) +
               "\n_lockwell\n((${#COMPREPLY[@]})) && printf '%s\\0' \"${COMPREPLY[@]}\"\n";
      std::ofstream(root_ / "complete.sh") << script;
      text = run_shell({"bash", (root_ / "complete.sh").string()});
    } else if (shell == "zsh") {
      // compadd is what hands words to zsh's line editor; it works only inside a completion
      // widget, so it is replaced by a function that prints the words it is given.
      script = "autoload -Uz compinit && compinit -u -d " +
               sh_quoted((root_ / "zcompdump").string()) +
               "\neval \"$(lockwell completion zsh)\"\n"
               "compadd() { while (($#)) && [[ $1 != -- ]]; do shift; done; shift; "
               "(($#)) && printf '%s\\0' \"$@\"; }\n"
               "words=(" +
               array + ")\nCURRENT=" + std::to_string(typed.size()) + "\n_lockwell\n";
      std::ofstream(root_ / "complete.zsh") << script;
      text = run_shell({"zsh", "-f", (root_ / "complete.zsh").string()});
    } else {
      std::string line;
      for (const std::string& word : typed) line += (line.empty() ? "" : " ") + word;
      const std::string lines =
          run_shell({"fish", "--no-config", "-c",
                     "lockwell completion fish | source; complete -C $argv[1]", line});
      // One completion a line, a tab before its description.
      std::istringstream in(lines);
      for (std::string entry; std::getline(in, entry);)
        text += entry.substr(0, entry.find('\t')) + '\0';
    }
    Words words;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      words.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::sort(words.begin(), words.end());
    return words;
  }

  fs::path work_;
};

TEST_F(Completion, HostileNamesAreOfferedAsTheyAreAndNeverRun) {
  auto made = commands::create_project("$(touch owned)");
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::string hostile = (*made)["project"]["id"];
  ASSERT_TRUE(commands::create_project("two words").has_value());
  for (const std::string& name : hostile_names()) {
    auto stored = commands::set_key(hostile, name, core::SecretString("v"));
    ASSERT_TRUE(stored.has_value()) << name << ": " << stored.error();
  }
  ASSERT_EQ(run({"projects"}).exit_code, 0);
  ASSERT_EQ(run({"ls", "--project", hostile}).exit_code, 0);

  Words values = hostile_names();
  std::sort(values.begin(), values.end());
  const Words projects = {"$(touch owned)", "two words"};

  struct Case {
    Words typed;
    Words offered;  // by bash and fish, which match the typed start themselves
    Words all;      // handed to zsh, whose line editor matches the typed start
  };
  const std::vector<Case> cases = {
      {{"lockwell", "get", "--project", "'$(touch owned)'", ""}, values, values},
      {{"lockwell", "rm", "-p", "\"\\$(touch owned)\"", ""}, values, values},
      {{"lockwell", "get", "--project", "\\$\\(touch\\ owned\\)", "\\$"},
       {"$(touch owned)", "$HOME", "${IFS}x"},
       values},
      {{"lockwell", "set", "--project", hostile, "t"}, {"two  blanks", "two words"}, values},
      {{"lockwell", "ls", "--project", ""}, projects, projects},
      {{"lockwell", "link", ""}, projects, projects},
  };
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    for (const Case& c : cases) {
      std::string line;
      for (const std::string& word : c.typed) line += "[" + word + "]";
      EXPECT_EQ(offers(shell, c.typed), shell == "zsh" ? c.all : c.offered) << shell << " " << line;
      EXPECT_FALSE(fs::exists(work_ / "owned")) << shell << " ran a name: " << line;
      fs::remove(work_ / "owned");
    }
  }
}

}  // namespace
}  // namespace lockwell::cli
