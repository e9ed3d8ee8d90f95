// The lockwell binary as a user starts it, on the test display (xvfb), with its own session
// bus and a real window manager: the window, its pixels, the tray over D-Bus, close and quit.
// Xlib defines None as a macro and gtest uses it as a type name, so gtest comes first.
// clang-format off
#include <gtest/gtest.h>
// clang-format on
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the command through the shell with popen and returns everything it wrote to standard
// output. If popen fails, the result is an empty string, the same as for a command that printed
// nothing.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  // pclose waits for the command to end; its exit status is discarded.
  pclose(pipe);
  return out;
}

// Polls done every 100 ms and returns true as soon as it holds, or false once limit has passed.
// done is always evaluated at least once, even with a zero limit.
template <typename Pred>
bool wait_for(Pred done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A child process with extra environment; killed at the end unless it already ended.
class Child {
 public:
  // Forks. Only the child sets the extra environment, redirects stderr and execs, so the parent's
  // environment is untouched. If fork fails, pid_ stays -1 and nothing is started.
  Child(std::vector<std::string> argv, std::vector<std::string> env,
        const fs::path& stderr_file = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      // putenv keeps the pointer rather than a copy, so each string must outlive execvp; env lives
      // in this constructor's frame, which the child never leaves before exec.
      for (auto& e : env) putenv(e.data());
      // The redirection happens before exec so the program's own stderr output lands in the file,
      // which is truncated on each start.
      if (!stderr_file.empty()) freopen(stderr_file.c_str(), "w", stderr);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // execvp searches PATH for argv[0]; the pointers in args point into the argv strings, which
      // stay alive until exec.
      execvp(args[0], args.data());
      // If exec failed, _exit ends the forked copy of the test runner without running its
      // destructors or flushing inherited buffers; 127 is the shell's code for a command that
      // could not be run.
      _exit(127);
    }
  }
  // Only a child not yet seen to end is killed; waitpid then reaps it so it does not stay a
  // zombie.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // A pid can be reaped only once, so the first non-blocking waitpid that sees the end caches the
  // status, and every later call answers from exited_.
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }
  // nullopt while the child still runs, or when it ended by a signal instead of exit. WEXITSTATUS
  // applies only to a normal exit.
  std::optional<int> exit_code() {
    return (!running() && WIFEXITED(status_)) ? std::optional(WEXITSTATUS(status_)) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A private session bus, so the application's unique name and tray belong to this test only.
struct Bus {
  std::string address;
  pid_t pid = 0;
  // With both options set to 1, dbus-daemon prints the address line and then the pid line on
  // stdout. The address is taken up to the first newline; stoi parses the pid and stops at the
  // trailing newline. Empty output makes stoi throw.
  Bus() {
    const std::string out = capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    const auto nl = out.find('\n');
    address = out.substr(0, nl);
    pid = std::stoi(out.substr(nl + 1));
  }
  // The daemon is sent SIGTERM but not waited for; it is not our child, because it forked itself.
  ~Bus() { kill(pid, SIGTERM); }
};

// xdotool prints one decimal window id per line for windows of pid whose name is exactly Lockwell,
// anchored at both ends. stderr is discarded, so no match and a failed search both give an empty
// vector.
std::vector<unsigned long> windows_of(pid_t pid, bool visible_only) {
  std::vector<unsigned long> ids;
  const std::string out =
      capture(std::string("xdotool search ") + (visible_only ? "--onlyvisible " : "") + "--pid " +
              std::to_string(pid) + " --name '^Lockwell$' 2>/dev/null");
  size_t at = 0;
  while (at < out.size()) {
    const auto nl = out.find('\n', at);
    const std::string line = out.substr(at, nl - at);
    // Skips empty lines, such as the one after a final newline.
    if (!line.empty()) ids.push_back(std::stoul(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return ids;
}

// Asks the window manager to close the window, exactly like a click on the close button.
void request_close(unsigned long window) {
  // Opens a connection of its own to $DISPLAY just for this message; XFlush sends it before the
  // connection closes.
  Display* display = XOpenDisplay(nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // _NET_CLOSE_WINDOW is addressed to the window manager, not the client, so it takes effect only
  // while a window manager runs.
  event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // source: pager / user action
  // Root-window client messages must use these masks so the window manager, which selects
  // substructure redirect on the root, receives it.
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

// Fractions of near-white and near-black pixels of a screenshot.
std::pair<double, double> light_and_dark(const fs::path& png) {
  // Load errors are ignored; a missing or unreadable file gives (0, 0), which meets no positive
  // threshold.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pixbuf == nullptr) return {0, 0};
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  long light = 0, dark = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows are addressed through the rowstride, which can exceed w * channels because of
      // padding. The first three channels are red, green and blue, with or without alpha.
      const guchar* p = pixels + y * stride + x * channels;
      const int sum = p[0] + p[1] + p[2];
      // Compares the channel sum with three times the limit, i.e. a mean above 220 counts as light
      // and a mean below 30 as dark. Middle tones count as neither, so the two fractions need not
      // add up to 1.
      if (sum > 3 * 220) ++light;
      if (sum < 3 * 30) ++dark;
    }
  }
  g_object_unref(pixbuf);
  const double n = static_cast<double>(w) * h;
  return {light / n, dark / n};
}

// The tray over D-Bus: the StatusNotifierItem's properties and its dbusmenu.
class Tray {
 public:
  Tray(const std::string& address, pid_t pid) {
    // Connects straight to the private bus address as a message-bus client, not to the runner's
    // session bus. Errors are ignored, leaving bus_ null, and every later call then returns
    // nullptr.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The application's unique name is the one whose process is pid.
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      // Only unique names (those starting with ':') are checked; well-known names are skipped. If
      // several match, the last one wins, and app_ stays empty if none does.
      if (name[0] != ':') continue;
      GVariant* owner =
          call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
      // A name whose owner cannot be queried, for instance because it left the bus meanwhile, is
      // skipped.
      if (owner == nullptr) continue;
      guint32 owner_pid = 0;
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
      if (static_cast<pid_t>(owner_pid) == pid) app_ = name;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  ~Tray() {
    if (bus_) g_object_unref(bus_);
  }

  bool found() const { return !app_.empty(); }

  // Reads a StatusNotifierItem property from the fixed item path. Only string and object-path
  // values give text; any other type, or a failed call, gives an empty string.
  std::string item_property(const char* property) {
    GVariant* reply =
        call(app_.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                           ? g_variant_get_string(value, nullptr)
                           : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // The menu's top-level items as (id, label), in order.
  std::vector<std::pair<int, std::string>> items() {
    std::vector<std::pair<int, std::string>> out;
    // The Menu property is the object path of the item's dbusmenu.
    const std::string menu = item_property("Menu");
    // GetLayout(parent 0, depth -1, no property names) asks for the whole tree from the root with
    // all properties. The reply's second field is the root (id, properties, children), whose third
    // field holds the children.
    GVariant* reply = call(app_.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(iias)", 0, -1, nullptr), nullptr);
    if (reply == nullptr) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Each child is an element of an av array, so it must be unboxed from its variant before it
      // can be read.
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // Items without a label property are left out, so the result counts labelled items only.
      if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  void click(int id) {
    // Re-reads the menu path on each click, then sends the dbusmenu Event(id, "clicked", int32 0,
    // timestamp 0) the way a tray host would; the reply is ignored.
    const std::string menu = item_property("Menu");
    GVariant* reply =
        call(app_.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply) g_variant_unref(reply);
  }

 private:
  static constexpr const char* kItemPath = "/org/ayatana/NotificationItem/lockwell";

  // Synchronous call with a 5000 ms timeout. Returns nullptr on any error, and the error itself is
  // discarded. When type is given, the reply is checked against it.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus_, dest, path, iface, method, args, type,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  std::string app_;
};

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when DISPLAY is unset. The home directory is named after the runner's pid, so tests in
    // the same process reuse the path; TearDown removes it after each one.
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (the suite runs under xvfb-run)";
    home_ = fs::temp_directory_path() / ("lockwell-app-" + std::to_string(getpid()));
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::vector<std::string> env(const std::string& bus) {
    // Every lockwell child gets the per-test home and the private bus, so it never reaches the
    // runner's session bus.
    return {"LOCKWELL_HOME=" + home_.string(),
            "LOCKWELL_UPDATE_MANIFEST=", "DBUS_SESSION_BUS_ADDRESS=" + bus};
  }
  fs::path home_;
};

TEST_F(App, WindowTrayCloseRevealAndQuit) {
  // Declared first so it is destroyed last: the app is killed first, then the window manager, then
  // the bus.
  Bus bus;
  // A real window manager delivers the close request; if one already runs, this one leaves.
  Child wm({"openbox", "--sm-disable"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address},
           home_ / "wm.log");
  // LOCKWELL_BINARY_DIR is a string literal defined at build time and joined with the path by
  // literal concatenation.
  Child app({LOCKWELL_BINARY_DIR "/app/lockwell"}, env(bus.address), home_ / "app.log");

  std::vector<unsigned long> shown;
  // shown is assigned inside the lambda, so the last listing is still available after the wait.
  ASSERT_TRUE(wait_for([&] { return !(shown = windows_of(app.pid(), true)).empty(); }, 60s))
      << "no window";
  ASSERT_EQ(shown.size(), 1u);
  const unsigned long window = shown[0];
  const std::string info = capture("xwininfo -id " + std::to_string(window));
  EXPECT_NE(info.find("Width: 1300"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 688"), std::string::npos) << info;

  // The page is rendered once the window shows the setup view's light button and text on the
  // page's dark background (an empty view is one flat grey).
  const fs::path artifacts = fs::path(LOCKWELL_SOURCE_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "shell-window.png";
  std::pair<double, double> tones;
  // Each try grabs the window into the PNG and measures it. The page counts as rendered when more
  // than 0.2% of the pixels are near-white and more than half are near-black.
  const bool rendered = wait_for(
      [&] {
        capture("import -window " + std::to_string(window) + " " + shot.string() + " 2>/dev/null");
        tones = light_and_dark(shot);
        return tones.first > 0.002 && tones.second > 0.5;
      },
      60s);
  EXPECT_TRUE(rendered) << "light " << tones.first << ", dark " << tones.second << "; see " << shot;
  std::this_thread::sleep_for(2s);  // let the page's entry transitions finish for the artifact
  // Grabs the window again after the pause so the saved artifact shows the settled page; this shot
  // is not checked.
  capture("import -window " + std::to_string(window) + " " + shot.string() + " 2>/dev/null");

  // The tray is looked up only after rendering, by which time the app has had time to join the
  // bus.
  Tray tray(bus.address, app.pid());
  ASSERT_TRUE(tray.found()) << "the application is not on the session bus";
  EXPECT_EQ(tray.item_property("Id"), "lockwell");
  EXPECT_EQ(tray.item_property("Title"), "lockwell");
  auto items = tray.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "Open lockwell");
  EXPECT_EQ(items[1].second, "Quit");

  request_close(window);
  EXPECT_TRUE(wait_for([&] { return windows_of(app.pid(), true).empty(); }, 10s))
      << "close did not hide";
  // The extra half second gives the app time to exit, if closing the window ended it, before
  // running() is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app.running()) << "closing the window ended the application";
  // Reading the menu again shows the tray still answers after the window is hidden.
  EXPECT_EQ(tray.items().size(), 2u) << "the tray went away with the window";

  tray.click(items[0].first);
  // Equality with the original id means the same window was shown again, not a new one created.
  EXPECT_TRUE(wait_for([&] { return windows_of(app.pid(), true) == std::vector{window}; }, 10s))
      << "Open lockwell did not bring back the same window";

  tray.click(items[1].first);
  // running() reaps the child here, so exit_code() reads the cached status.
  ASSERT_TRUE(wait_for([&] { return !app.running(); }, 20s)) << "Quit did not end the application";
  EXPECT_EQ(app.exit_code(), 0);
}

// The tray's icon folders ("lockwell-{pid}") in a runtime directory.
std::vector<fs::path> icon_folders(const fs::path& runtime) {
  // A missing or unreadable directory sets ec and yields no entries. The listing is not recursive,
  // and any entry type with the prefix counts.
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime, ec)) {
    if (entry.path().filename().string().starts_with("lockwell-")) found.push_back(entry.path());
  }
  return found;
}

TEST_F(App, TheTrayIconFolderGoesWithEveryOrderlyExit) {
  // Each signal gets its own bus, runtime directory and app, all destroyed at the end of the
  // iteration.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Bus bus;
    const fs::path runtime = home_ / ("run-" + std::to_string(signal));
    fs::create_directories(runtime);
    // Sets the runtime directory to owner-only access (0700), replacing all other bits, as XDG
    // runtime directories require.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    auto vars = env(bus.address);
    vars.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    Child app({LOCKWELL_BINARY_DIR "/app/lockwell"}, vars, home_ / "app.log");
    // Ready once exactly one icon folder exists and it contains the icon file.
    ASSERT_TRUE(wait_for(
        [&] {
          const auto folders = icon_folders(runtime);
          return folders.size() == 1 && fs::exists(folders[0] / "lockwell-tray.png");
        },
        60s))
        << "the tray wrote no icon folder";

    kill(app.pid(), signal);
    ASSERT_TRUE(wait_for([&] { return !app.running(); }, 20s))
        << "the signal did not end the application";
    // Exit code 0 means the app handled the signal and exited normally; dying from the signal
    // would make exit_code() nullopt and fail this check.
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_TRUE(icon_folders(runtime).empty()) << "the icon folder stayed behind";
  }
}

TEST_F(App, WithoutADisplayItFailsWithItsMessage) {
  Bus bus;
  const fs::path log = home_ / "stderr.log";
  // env -u removes both display variables before it execs lockwell; the stderr of env and of
  // lockwell both go to log.
  Child app({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", LOCKWELL_BINARY_DIR "/app/lockwell"},
            env(bus.address), log);
  ASSERT_TRUE(wait_for([&] { return !app.running(); }, 20s));
  EXPECT_EQ(app.exit_code(), 1);
  std::ifstream in(log);
  // Reads the whole log into one string.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("error while running lockwell\n"), std::string::npos) << text;
}

}  // namespace
