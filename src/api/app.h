// App: the object every API handler belongs to.
//
// It borrows the long-lived parts of the running service (store, kernel,
// reconciler, authentication, TLS state, log writer) and exposes each
// endpoint as a method taking the request and the response. `routes`
// builds the one handler the web listener serves. The service start-up
// (service/run.h) creates the parts, then the App, and keeps all of them
// alive until the listeners have stopped.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>

#include "auth/auth.h"
#include "config/store.h"
#include "logging/log.h"
#include "logging/rotating_writer.h"
#include "monitor/geo.h"
#include "monitor/stats.h"
#include "net/kernel.h"
#include "net/reconciler.h"
#include "util/time.h"
#include "web/http.h"
#include "web/tls_certs.h"

namespace tq {

struct AppParts {
  Store* store = nullptr;
  Kernel* kernel = nullptr;
  Reconciler* recon = nullptr;
  Auth* auth = nullptr;
  Stats* stats = nullptr;
  Geo* geo = nullptr;           // may be null in tests (no location switch)
  const webTLS* tls = nullptr;  // may be null in tests (no certificate to show)
  std::string logPath;          // the current log file
  std::shared_ptr<rotatingWriter> logw;  // may be null in tests (limits are then not changed)
  Time started;
  // Asks the run loop to stop; safe to call any number of times from any
  // thread. May be empty in tests.
  std::function<void()> shutdown;
  // The public-address echo service behind "detect my IP": an HTTPS URL
  // answering with the caller's address as plain text, and a PEM file of
  // authorities to trust instead of the system's (tests; empty: system).
  std::string ipEchoURL = "https://api.ipify.org";
  std::string ipEchoCAFile;
};

class App {
 public:
  // Every pointer in parts except tls, logw and geo must be set; the parts
  // must outlive the App and every handler built from it.
  explicit App(AppParts parts);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The whole request handler: security headers, then the cross-origin
  // check, then the route table.
  http::Handler routes();

  // Runs the reconciler once on this thread and returns the error text,
  // or "" when the kernel now matches the stored configuration. Handlers
  // report it as applyError without failing the request.
  std::string apply();

  // The settings that take effect without a restart: the log threshold,
  // the log file's limits and the location switch.
  void applyRuntime(const Config& cfg);

  // ---- Sign-in (no guard) ------------------------------------------------
  void login(http::Request& req, http::Response& resp);
  void logout(http::Request& req, http::Response& resp);
  void signInOptions(http::Request& req, http::Response& resp);
  void loginTOTP(http::Request& req, http::Response& resp);
  void loginRecovery(http::Request& req, http::Response& resp);

  // ---- Account (guarded) -----------------------------------------------
  void me(http::Request& req, http::Response& resp);
  void changePassword(http::Request& req, http::Response& resp);

  // ---- Second factors of the signed-in user (sessions only) --------------
  void mfaStatus(http::Request& req, http::Response& resp);
  void totpSetup(http::Request& req, http::Response& resp);
  void totpConfirm(http::Request& req, http::Response& resp);
  void totpRemove(http::Request& req, http::Response& resp);
  void newRecoveryCodesHandler(http::Request& req, http::Response& resp);

  // ---- Users and API tokens (sessions only) ------------------------------
  void listUsers(http::Request& req, http::Response& resp);
  void createUser(http::Request& req, http::Response& resp);
  void patchUser(http::Request& req, http::Response& resp);
  void resetPassword(http::Request& req, http::Response& resp);
  void deleteUser(http::Request& req, http::Response& resp);
  void resetMFA(http::Request& req, http::Response& resp);
  void listTokens(http::Request& req, http::Response& resp);
  void createToken(http::Request& req, http::Response& resp);
  void deleteToken(http::Request& req, http::Response& resp);

  // ---- Log viewer (guarded) --------------------------------------------
  void logs(http::Request& req, http::Response& resp);
  void downloadLog(http::Request& req, http::Response& resp);

  // ---- Traffic and latency (guarded) -----------------------------------
  void allStats(http::Request& req, http::Response& resp);
  void peerStats(http::Request& req, http::Response& resp);
  void peerSessions(http::Request& req, http::Response& resp);
  void peerLatency(http::Request& req, http::Response& resp);

  // ---- Peers (guarded; peers_handlers.cpp) -------------------------------
  void listPeers(http::Request& req, http::Response& resp);
  void createPeer(http::Request& req, http::Response& resp);
  void getPeer(http::Request& req, http::Response& resp);
  void patchPeer(http::Request& req, http::Response& resp);
  void deletePeer(http::Request& req, http::Response& resp);
  void setEnabled(http::Request& req, http::Response& resp, bool enabled);
  void issueConfig(http::Request& req, http::Response& resp);

  // The JSON view of one peer of cfg: stored and effective values, the
  // setup link's state and the traffic summary.
  boost::json::object peerView(const Config& cfg, const Peer& peer);
  // The configuration for a new private key of the peer as shown once:
  // {peer, config, qr, includesPrivateKey}, read from a fresh copy of the
  // stored configuration; the QR encoder's error when the text is too long.
  Result<boost::json::object> issue(const std::string& peerID, const std::string& privateKey);

  // ---- Setup links (setup_handlers.cpp) ----------------------------------
  // Administrator side (guarded).
  void getSetup(http::Request& req, http::Response& resp);
  void revokeSetup(http::Request& req, http::Response& resp);
  // Device side (no sign-in; the token is the credential).
  void setupInfo(http::Request& req, http::Response& resp);
  void setupRedeem(http::Request& req, http::Response& resp);

  // ---- Front door, setup page and decoy (front_door.cpp) -----------------
  void webHandler(http::Request& req, http::Response& resp);
  void setupPage(http::Request& req, http::Response& resp);
  void setupAsset(http::Request& req, http::Response& resp);

  // ---- Server settings (guarded; server_handlers.cpp) ----------------------
  void getServer(http::Request& req, http::Response& resp);
  void patchServer(http::Request& req, http::Response& resp);
  void rotateServerKey(http::Request& req, http::Response& resp);
  void detectIP(http::Request& req, http::Response& resp);

  // ---- Status, settings, restart, backup (settings_handlers.cpp) -----------
  void status(http::Request& req, http::Response& resp);
  void getSettings(http::Request& req, http::Response& resp);
  void patchSettings(http::Request& req, http::Response& resp);
  void restart(http::Request& req, http::Response& resp);
  void backup(http::Request& req, http::Response& resp);
  void restore(http::Request& req, http::Response& resp);

  const AppParts& parts() const { return p_; }

 private:
  // Hands out the session cookie for token.
  void setSessionCookie(http::Response& resp, const http::Request& req, std::string_view token);
  // Ends a sign-in that passed its second step (method "totp", "recovery
  // code", "passkey"): session, cookie, audit record, {"ok": true}.
  void signedIn(http::Response& resp, const http::Request& req, const User& user, std::string_view method);
  // Answers a failed sign-in step: 429 for a locked client, else 401.
  static void signInFailed(http::Response& resp, const Error& err);

  // True when the request's {id} is a configured peer; otherwise answers
  // 404 "no such peer".
  bool knownPeer(http::Request& req, http::Response& resp);

  AppParts p_;
  // The delayed shutdown of a restart request; stopped and joined when the
  // App goes, so it never outlives the service it would stop.
  std::mutex restartMu_;
  std::jthread restarting_;  // guarded by restartMu_
};

}  // namespace tq
