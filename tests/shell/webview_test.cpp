// The real web view with the real page, scheme handler and dispatcher, driven from inside
// the process through the view's own JavaScript entry point.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/shell/shell.h"

namespace lockwell::shell {
namespace {

using namespace std::chrono_literals;

// Pumps the main loop until done() or the time limit.
template <typename Pred>
bool pump_until(Pred done, std::chrono::seconds limit = 30s) {
  // Each round runs one non-blocking iteration of the default GLib main context, so GTK and WebKit
  // callbacks run on this thread between checks.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Filled by on_script; done ends the pump in run().
struct ScriptResult {
  bool done = false;
  std::string json;  // the resolved value as JSON, or "error: ..." when the script threw
};

// On success the value is stored as compact JSON, so a string comes back quoted and true comes
// back as true. A null conversion becomes "undefined", and a failure becomes "error: " plus the
// message, or "?" if there is none.
void on_script(GObject* view, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<ScriptResult*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    out->json = std::string("error: ") + (error ? error->message : "?");
    g_clear_error(&error);
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    out->json = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
  }
  out->done = true;
}

class WebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A skip here skips every test in the suite.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }

  void SetUp() override {
    // Environment variables are set in this process before Shell::create because the shell runs
    // in-process. The page is then given up to 400 × 50 ms, i.e. 20 s, to unhide either view.
    if (!gdk_display_get_default()) GTEST_SKIP() << "no display";
    home_ =
        std::filesystem::temp_directory_path() / ("lockwell-webview-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
    setenv("LOCKWELL_HOME", home_.c_str(), 1);
    setenv("LOCKWELL_UPDATE_MANIFEST", "", 1);
    auto shell = Shell::create(nullptr, default_backend(),
                               {.tray = false, .developer_tools = false, .quit = {}});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    shell_->reveal();
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(shell_->view()); }));
    // The page's own boot has asked for status and shown a view.
    ASSERT_EQ(run("for (let i = 0; i < 400; i++) {"
                  "  if (!document.getElementById('v-setup').hidden || "
                  "!document.getElementById('v-main').hidden) return true;"
                  "  await new Promise(r => setTimeout(r, 50));"
                  "} return false;"),
              "true");
  }

  void TearDown() override {
    shell_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::string run(const std::string& body) {
    // body is a function body, so it may use return and await. If the wait times out, the EXPECT
    // fails and json is returned as it stands, empty.
    ScriptResult result;
    webkit_web_view_call_async_javascript_function(shell_->view(), body.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_script, &result);
    EXPECT_TRUE(pump_until([&] { return result.done; }));
    return result.json;
  }

  // postMessage through the page's bridge; "ok:<json>" or "rejected:<text>".
  std::string post(const std::string& message) {
    // message is pasted in as JavaScript source, so callers pass object literals. The reply is
    // prefixed with "ok:" and comes back as a JSON string, which is why callers unquote it.
    return run(
        "try { return 'ok:' + JSON.stringify(await "
        "window.webkit.messageHandlers.lockwell.postMessage(" +
        message +
        ")); } catch (e) { return 'rejected:' + (typeof e === 'string' ? e : e.message); }");
  }

  std::filesystem::path home_;
  std::unique_ptr<Shell> shell_;
};

std::string unquote(const std::string& json) {
  // Turns a JSON string literal into plain text; it throws for any other JSON value and for
  // non-JSON text such as on_script's error text.
  return nlohmann::json::parse(json).get<std::string>();
}

TEST_F(WebView, PageCallsReachTheDispatcherAndErrorsArriveUnchanged) {
  const std::string status = unquote(post("{cmd: 'status', args: {}}"));
  ASSERT_TRUE(status.starts_with("ok:")) << status;
  // substr(3) drops the "ok:" prefix.
  const auto record = nlohmann::json::parse(status.substr(3));
  EXPECT_EQ(record.at("ready"), false);
  EXPECT_TRUE(record.at("relay_url").is_string());

  EXPECT_EQ(unquote(post("{cmd: 'no_such_command', args: {}}")),
            "rejected:Command no_such_command not found");
  EXPECT_EQ(unquote(post("{cmd: 'my_fingerprint', args: {}}")),
            "rejected:Not set up on this Mac yet.");
  EXPECT_EQ(unquote(post("{cmd: 'host:nope'}")), "rejected:Command host:nope not found");
  EXPECT_EQ(unquote(post("'status'")), "rejected:The message must be {cmd, args}.");
  const std::string info = unquote(post("{cmd: 'host:info', args: {}}"));
  EXPECT_EQ(nlohmann::json::parse(info.substr(3)).at("native_dialogs"), true) << info;
}

// A loopback server that counts what reaches it.
struct Witness {
  httplib::Server server;
  std::atomic<int> hits{0};
  int port = 0;
  std::thread thread;
  Witness() {
    server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("<script>window.reached = true</script>", "text/html");
    });
    // Binds to a free loopback port chosen by the system and returns it.
    port = server.bind_to_any_port("127.0.0.1");
    // Serves on its own thread; the loop below waits until it is running.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Witness() {
    // stop() makes listen return, so join cannot block forever.
    server.stop();
    thread.join();
  }
};

TEST_F(WebView, ThePageReachesNothingOutsideTheApplication) {
  Witness witness;
  const std::string url = "http://127.0.0.1:" + std::to_string(witness.port) + "/";

  // Any rejection of the fetch counts as blocked.
  EXPECT_EQ(unquote(run("try { await fetch('" + url +
                        "data'); return 'fetched'; } catch (e) { return 'blocked'; }")),
            "blocked");
  // An inline script (here one the page would inject) never runs.
  EXPECT_EQ(
      run("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
          "document.head.appendChild(s); await new Promise(r => setTimeout(r, 200));"
          "return window.inlineRan === undefined;"),
      "true");
  // Inline style attributes do work.
  EXPECT_EQ(run("const d = document.createElement('div'); d.style.width = '123px'; "
                "document.body.appendChild(d);"
                "const w = getComputedStyle(d).width; d.remove(); return w;"),
            "\"123px\"");
  // Navigation away and new windows are refused; the page stays.
  run("window.marker = 7; location.href = '" + url + "'; return true;");
  run("window.open('" + url + "'); return true;");
  // Pumps for the full 2 s because the predicate is never true, giving any navigation or request
  // time to reach the witness.
  pump_until([] { return false; }, 2s);
  EXPECT_EQ(witness.hits, 0);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shell_->view())),
            "lockwell://localhost/index.html");
  // The marker is still 7, so the document was never replaced or reloaded.
  EXPECT_EQ(run("return window.marker;"), "7");
}

TEST_F(WebView, AssetsCarryTheBuildIdAndFontsLoad) {
  const std::string id =
      unquote(run("return document.querySelector('meta[name=lockwell-build]').content;"));
  // Expects the build id in the meta tag to be 8 characters long.
  EXPECT_EQ(id.size(), 8u);
  // Exactly one script is expected, with the build id as its query string.
  EXPECT_EQ(unquote(run("return [...document.scripts].map(s => s.src).join();")),
            "lockwell://localhost/app.js?v=" + id);
  EXPECT_EQ(run("await document.fonts.ready; return [...document.fonts].some(f => f.status === "
                "'loaded');"),
            "true");
}

TEST_F(WebView, CloseHidesAndRevealKeepsThePage) {
  run("window.marker = 'kept'; return true;");
  gtk_window_close(shell_->window());  // the same request as the close button
  // Waits for the hide to take effect, since closing is processed by the main loop.
  ASSERT_TRUE(
      pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(shell_->window())); }, 5s));
  // Iconified while hidden, so reveal() must both show and restore the window.
  gtk_window_iconify(shell_->window());
  shell_->reveal();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell_->window())));
  // The marker survives, so hiding and revealing kept the same document.
  EXPECT_EQ(unquote(run("return window.marker;")), "kept");
}

}  // namespace
}  // namespace lockwell::shell
