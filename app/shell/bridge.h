#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "app/serve/backend.h"
#include "app/serve/command_runner.h"
#include "app/shell/host_services.h"

namespace lockwell::shell {

// The page's way into the application: `window.webkit.messageHandlers.lockwell
// .postMessage({cmd, args})` resolves with the answer or rejects with the error text.
// Commands go to the command runner (one thread, arrival order; install_update on its own);
// "host:" calls go to the host services on the main thread. Answers are handed back on the
// main thread.
//
// Main thread only. Answers that arrive after destruction are dropped.
class Bridge {
 public:
  Bridge(Backend backend, WebKitUserContentManager* manager, HostServices& host);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  static constexpr const char* kHandlerName = "lockwell";
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;

  // What answers in flight need after the call that made them returned (defined in the .cpp).
  struct Life;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);

  WebKitUserContentManager* manager_;  // borrowed
  HostServices& host_;
  gulong handler_ = 0;
  std::shared_ptr<Life> life_;  // what answers posted from other threads need
  CommandRunner runner_;        // last: its threads stop before the rest goes away
};

}  // namespace lockwell::shell
