#include "app/shell/bridge.h"

#include <functional>
#include <string>
#include <utility>

#include "app/serve/host_calls.h"
#include "app/shell/gobject_ptr.h"

namespace lockwell::shell {

// Shared with answers in flight: they hold it weakly and drop themselves once it is gone.
struct Bridge::Life {
  Backend backend;
  bool restart_scheduled = false;
};

namespace {

// One page call waiting for its answer. Holds references to the reply and its JS context.
struct Pending {
  Pending(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~Pending() { webkit_script_message_reply_unref(reply); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  WebKitScriptMessageReply* reply;  // a boxed type, not a GObject: released by hand
  GObjectPtr<JSCContext> context;
};

gboolean restart_later(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;  // reached only when the restart failed
}

void delete_restart(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void deliver(Pending& pending, const commands::CommandResult& answer) {
  if (!answer) {
    webkit_script_message_reply_return_error_message(pending.reply, answer.error().c_str());
    return;
  }
  const std::string json = answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(pending.context.get(), json.c_str()));
  webkit_script_message_reply_return_value(pending.reply, value.get());
}

void after_delivery(Bridge::Life& life) {
  const Backend& b = life.backend;
  if (life.restart_scheduled || !b.restart_requested || !b.restart || !b.restart_requested())
    return;
  life.restart_scheduled = true;
  // The reply travels to the web process asynchronously; give it a moment before the
  // process image is replaced.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 300, restart_later, new std::function<void()>(b.restart),
                     delete_restart);
}

struct Posted {
  std::weak_ptr<Bridge::Life> life;
  std::shared_ptr<Pending> pending;
  commands::CommandResult answer;
};

gboolean deliver_on_main(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (auto life = posted->life.lock()) {
    deliver(*posted->pending, posted->answer);
    after_delivery(*life);
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

Bridge::Bridge(Backend backend, WebKitUserContentManager* manager, HostServices& host)
    : manager_(manager),
      host_(host),
      life_(std::make_shared<Life>(Life{backend, false})),
      runner_(std::move(backend)) {
  handler_ = g_signal_connect(manager_, "script-message-with-reply-received::lockwell",
                              G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName,
                                                                         nullptr);
}

Bridge::~Bridge() {
  webkit_user_content_manager_unregister_script_message_handler(manager_, kHandlerName);
  g_signal_handler_disconnect(manager_, handler_);
  life_.reset();
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Bridge*>(self)->handle(message, reply);
  return TRUE;  // we answer, possibly later
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(message));
  gchar* raw = jsc_value_to_json(message, 0);
  const std::string text = raw == nullptr ? std::string() : std::string(raw);
  g_free(raw);

  nlohmann::json call = text.size() <= kMaxMessageBytes
                            ? nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false)
                            : nlohmann::json(nlohmann::json::value_t::discarded);
  const bool well_formed =
      call.is_object() && call.contains("cmd") && call["cmd"].is_string() &&
      (!call.contains("args") || call["args"].is_object() || call["args"].is_null());
  if (!well_formed) {
    deliver(*pending, std::unexpected(std::string("The message must be {cmd, args}.")));
    return;
  }
  std::string name = call["cmd"].get<std::string>();
  nlohmann::json args = call.contains("args") ? std::move(call["args"]) : nlohmann::json(nullptr);

  if (is_host_call(name)) {
    host_.call(name, args, [life = std::weak_ptr(life_), pending](commands::CommandResult answer) {
      if (life.lock()) deliver(*pending, answer);
    });
    return;
  }
  runner_.submit(std::move(name), std::move(args),
                 // Runs on the command thread: the pending reply moves on to the main thread
                 // untouched, since WebKit objects may only be released there.
                 [life = std::weak_ptr(life_),
                  pending = std::move(pending)](commands::CommandResult answer) mutable {
                   auto* posted = new Posted{life, std::move(pending), std::move(answer)};
                   g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_on_main, posted,
                                              delete_posted);
                 });
}

}  // namespace lockwell::shell
