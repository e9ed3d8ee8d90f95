/*
 * Serves canned replies to update clients over HTTP and HTTPS, and makes minisign keys and
 * signatures with outside tools. Routes keeps replies and per-path counts behind one mutex and
 * condition variable. Both servers' handlers call handle, which can hold a request whole, or send
 * half a body and then block, until a test changes held_path or stalled_path and notifies
 * released. Servers makes a throwaway CA and server certificate with openssl, then binds both
 * servers and runs each accept loop on its own thread until the destructor stops and joins them.
 * KeyPair makes keys with minisign and returns signature files' text.
 */
#include "tests/support/update_test_servers.h"

#include <cstdlib>
#include <stdexcept>

#include "core/base64.h"

namespace lockwell::update::testing {

std::string base64(const std::string& bytes) {
  return core::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void Routes::set(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex);
  // Replaces any earlier reply for the path.
  replies[path] = {status, std::move(body)};
}

int Routes::count(const std::string& path) {
  std::lock_guard lock(mutex);
  // operator[] inserts 0 for a path never requested.
  return requests[path];
}

void Routes::handle(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock lock(mutex);
  // Counted before waiting, so a test can see that a held request has arrived.
  ++requests[request.path];
  // The wait releases the mutex, so set, count and other requests go on while this one is held.
  released.wait(lock, [&] { return held_path != request.path; });
  const auto it = replies.find(request.path);
  if (it == replies.end()) {
    response.status = 404;
    return;
  }
  response.status = it->second.status;
  if (stalled_path == request.path) {
    // A shared copy keeps the body alive for the provider after handle returns, and unchanged by
    // later set calls.
    auto body = std::make_shared<std::string>(it->second.body);
    response.set_content_provider(body->size(), "application/octet-stream",
                                  [this, body, path = request.path](std::size_t offset, std::size_t,
                                                                    httplib::DataSink& sink) {
                                    // A 10-byte body sends bytes 0–4, then on the call at offset 5
                                    // waits before sending 5–9; a 1-byte body waits at once.
                                    const std::size_t half = body->size() / 2;
                                    if (offset < half)
                                      return sink.write(body->data() + offset, half - offset);
                                    // handle's lock is gone by the time the provider runs, so it
                                    // locks the mutex again.
                                    std::unique_lock wait(mutex);
                                    released.wait(wait, [&] { return stalled_path != path; });
                                    return sink.write(body->data() + offset, body->size() - offset);
                                  });
    return;
  }
  response.set_content(it->second.body, "application/octet-stream");
}

Servers::Servers() {
  const auto dir = folder_.path().string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  write_file(folder_.path() / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  // A self-signed CA allowed to sign certificates, a server key and request, then the request
  // signed by the CA with server.ext's extensions, all valid two days.
  const std::string commands =
      "cd " + dir + " && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 2"
      " -subj '/CN=Lockwell test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign && "
      "openssl req" +
      ec +
      " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile server.ext";
  // The subshell lets one redirect silence every step; && stops at the first failing step, whose
  // status throws.
  if (run("(" + commands + ") >/dev/null 2>&1") != 0) throw std::runtime_error("openssl failed");
  ::setenv("CURL_CA_BUNDLE", (folder_.path() / "ca.pem").c_str(), 1);

  https_ = std::make_unique<httplib::SSLServer>((folder_.path() / "server.pem").c_str(),
                                                (folder_.path() / "server.key").c_str());
  // Both servers get the same setup: idle kept-alive connections end after one second, and ".*"
  // sends every GET path to routes.
  for (httplib::Server* server : {static_cast<httplib::Server*>(https_.get()), &http_}) {
    server->set_keep_alive_timeout(1);
    server->Get(".*",
                [this](const httplib::Request& q, httplib::Response& r) { routes.handle(q, r); });
  }
  // Bound sockets already listen, so requests queue until the accept loops run.
  https_port_ = https_->bind_to_any_port("127.0.0.1");
  // Ports are chosen before the threads start, so https() and http() work as soon as the
  // constructor returns.
  http_port_ = http_.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop(), hence a thread for each server.
  threads_.emplace_back([this] { https_->listen_after_bind(); });
  threads_.emplace_back([this] { http_.listen_after_bind(); });
}

Servers::~Servers() {
  // stop() makes each listen_after_bind return, so the joins can finish.
  https_->stop();
  http_.stop();
  for (auto& thread : threads_) thread.join();
}

std::string Servers::https(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string Servers::http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

KeyPair::KeyPair(const std::filesystem::path& dir, const std::string& name)
    : secret(dir / (name + ".key")), public_file(dir / (name + ".pub")) {
  // -W makes a key without a password, so signing needs no input.
  if (run("minisign -G -W -p " + public_file.string() + " -s " + secret.string() +
          " >/dev/null 2>&1") != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  // The whole .pub file's text is encoded, not only the key line.
  public_base64 = base64(read_file(public_file));
}

std::string KeyPair::sign(const std::filesystem::path& file, const std::string& version,
                          const std::string& platform) const {
  // LOCKWELL_SOURCE_DIR is a macro that must name the source tree when this is compiled.
  const std::string tool = std::string(LOCKWELL_SOURCE_DIR) + "/scripts/sign-release";
  if (run(tool + " " + secret.string() + " '" + version + "' '" + platform + "' " + file.string() +
          " >/dev/null 2>&1") != 0) {
    throw std::runtime_error("sign-release failed");
  }
  // The script leaves the signature next to the file as file.minisig.
  return read_file(file.string() + ".minisig");
}

std::string KeyPair::sign_legacy(const std::filesystem::path& file,
                                 const std::string& comment) const {
  const auto signature = file.string() + ".minisig";
  // -l makes a legacy signature of the data itself; -t sets the trusted comment and -x the output
  // path.
  if (run("minisign -S -l -s " + secret.string() + " -m " + file.string() + " -x " + signature +
          " -t '" + comment + "' >/dev/null 2>&1") != 0) {
    throw std::runtime_error("minisign -S failed");
  }
  return read_file(signature);
}

}  // namespace lockwell::update::testing
