#include "background/logon_events.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/time_format.h"
#include "config/deployment.h"
#include "net/api_service.h"
#include "platform/process_info.h"

namespace tavo::background {

using json = nlohmann::ordered_json;
using platform::LoginLine;

namespace {

// Used on both sides of the token's end: the send callback gives the token up once fewer than 60
// seconds are left, and the kill-thread waits 60 seconds beyond the end.
constexpr Seconds kTokenMargin{60};
constexpr Seconds kRestartPause{60};

// An absent value becomes an explicit JSON null, so the key stays in the object instead of
// disappearing.
json or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// Logon stamps are whole minutes or seconds; the fraction would only say ".000000".
std::string local_stamp(WallTime t) {
  std::string text = local_iso_with_offset(std::chrono::floor<std::chrono::seconds>(t));
  // Cuts the dot and six digits and leaves the offset behind them: 08:30:00.000000+02:00 becomes
  // 08:30:00+02:00. A text without a dot passes unchanged.
  if (auto dot = text.find('.'); dot != std::string::npos) text.erase(dot, 7);
  return text;
}

// The console login that comes first; else the earliest logon, a login without a known time
// counting as later than all others and a tie going to the earlier line.
const LoginLine& primary_login(const std::vector<const LoginLine*>& logins) {
  for (const LoginLine* l : logins) {
    if (l->is_console) return *l;
  }
  // The list must not be empty, as front() is read unchecked. A first line without a time gives
  // way to the first one that has a time, and the strict comparison keeps the earlier line on a
  // tie: with times none, 09:00, 08:00, 08:00 the third line wins.
  const LoginLine* best = logins.front();
  for (const LoginLine* l : logins) {
    if (!l->logon_time) continue;
    if (!best->logon_time || *l->logon_time < *best->logon_time) best = l;
  }
  return *best;
}

// Folds the logins of one user into a record. Terminal, remote host and fallback id come from the
// primary login, but connect time and idle time are taken over all the logins, so a record can
// pair the console's terminal with the logon time of an earlier remote login.
SessionRecord session_of(const std::string& name, const std::vector<const LoginLine*>& logins,
                         const platform::ConsoleSession& console, WallTime now,
                         const std::optional<std::string>& domain, const UserIdLookup& user_id) {
  const LoginLine& primary = primary_login(logins);
  bool on_console =
      std::any_of(logins.begin(), logins.end(), [](const LoginLine* l) { return l->is_console; });
  std::optional<WallTime> earliest;
  std::optional<std::int64_t> idle;
  for (const LoginLine* l : logins) {
    if (l->logon_time && (!earliest || *l->logon_time < *earliest)) earliest = l->logon_time;
    // The smallest idle time stands for the user, since input on one terminal is enough to be
    // active: with 300 and 20 seconds idle at 12:00:00, last_input_time is 11:59:40. If no login
    // has an idle figure the field stays null.
    if (l->idle_seconds && (!idle || *l->idle_seconds < *idle)) idle = l->idle_seconds;
  }
  SessionRecord s;
  if (!primary.remote_host.empty()) s.client_address = primary.remote_host;
  if (earliest) s.connect_time = local_stamp(*earliest);
  s.current_time = utc_iso(now);
  s.domain = domain;
  s.is_remote = !primary.remote_host.empty();
  if (idle) s.last_input_time = utc_iso(now - Seconds(*idle));
  // A console login outranks remote logins beside it. Without one, a host on the primary line
  // decides between Remote and Terminal.
  s.protocol_type = on_console ? "Console" : s.is_remote ? "Remote" : "Terminal";
  // The lock state belongs to the one user the console session names. Other users keep null flags,
  // and detect_events makes no lock event for them.
  if (on_console && !console.user_name.empty() && console.user_name == name) {
    s.session_flags = console.locked ? "Locked" : "Unlocked";
  }
  // The uid stays the same whichever login is primary, whereas the process id depends on the
  // login. An empty lookup function is tested first, because calling it would throw, and is
  // treated like a user without a uid.
  if (auto uid = user_id ? user_id(name) : std::nullopt) {
    s.session_id = *uid;
  } else {
    spdlog::warn("No uid for {}, falling back to the login process id", name);
    s.session_id = primary.login_pid;
  }
  s.user_name = name;
  s.win_station_name = primary.terminal;
  return s;
}

// The user name alone identifies a session across polls, so a further login of a user who is
// already there, or the end of one of several, yields neither Logon nor Logoff.
std::string key_of(const SessionRecord& s) { return s.user_name.value_or(""); }

LogonEvent event_of(const SessionRecord& s, const char* type, const std::string& when) {
  LogonEvent e{when, s.user_name.value_or(""), type, s.win_station_name, s.client_address};
  spdlog::info("logon event {} for {} on {}", e.type, e.username, e.terminal);
  return e;
}

}  // namespace

// connect_time fills both connectTime and logonTime, and client_address both clientAddress and
// clientName. The keys written as plain nullptr have no source in SessionRecord. The ordered json
// type keeps the keys in the order given here.
json to_json(const SessionRecord& s) {
  return json{{"clientAddress", or_null(s.client_address)},
              {"clientBuildNumber", nullptr},
              {"clientColorDepth", nullptr},
              {"clientDomain", nullptr},
              {"clientHRes", nullptr},
              {"clientHardwareId", nullptr},
              {"clientName", or_null(s.client_address)},
              {"clientNetworkDeviceId", nullptr},
              {"clientProductId", nullptr},
              {"clientUserName", or_null(s.user_name)},
              {"clientVRes", nullptr},
              {"connectState", "Active"},
              {"connectTime", or_null(s.connect_time)},
              {"currentTime", s.current_time},
              {"disconnectTime", nullptr},
              {"domain", or_null(s.domain)},
              {"isRemote", s.is_remote},
              {"lastInputTime", or_null(s.last_input_time)},
              {"logonTime", or_null(s.connect_time)},
              {"protocolType", s.protocol_type},
              {"sessionFlags", or_null(s.session_flags)},
              {"sessionId", s.session_id},
              {"userName", or_null(s.user_name)},
              {"winStationName", s.win_station_name}};
}

json to_json(const LogonEvent& e) {
  return json{{"event", platform::logon_event_name()},
              {"createTimeISO", e.create_time},
              {"username", e.username},
              {"strEventType", e.type},
              {"eventArgs", json::array({e.terminal, or_null(e.client_address)})}};
}

// Groups the lines by user name. The map alone would hand the users back sorted, so the users
// vector records their first appearance: lines for root, guest, root give root with two logins,
// then guest. The map holds pointers into lines, which must stay unchanged until the records are
// built.
std::vector<SessionRecord> build_sessions(const std::vector<LoginLine>& lines,
                                          const platform::ConsoleSession& console, WallTime now,
                                          const std::optional<std::string>& host_name,
                                          const UserIdLookup& user_id) {
  std::optional<std::string> domain;
  // An empty host name counts as none and is sent as null; a long one is cut to its first 50
  // bytes.
  if (host_name && !host_name->empty()) domain = host_name->substr(0, kMaxDomainLength);
  std::vector<std::string> users;
  std::map<std::string, std::vector<const LoginLine*>> logins;
  for (const LoginLine& l : lines) {
    auto& of_user = logins[l.username];
    if (of_user.empty()) users.push_back(l.username);
    of_user.push_back(&l);
  }
  std::vector<SessionRecord> sessions;
  for (const auto& name : users) {
    sessions.push_back(session_of(name, logins[name], console, now, domain, user_id));
  }
  return sessions;
}

// Indexes both lists by user name, then walks the lists and not the maps, which keeps list order
// instead of alphabetical order. The events of one call share a stamp: the time at which the poll
// noticed the changes, not the time at which they happened.
std::vector<LogonEvent> detect_events(const std::vector<SessionRecord>& previous,
                                      const std::vector<SessionRecord>& current, WallTime when) {
  std::map<std::string, const SessionRecord*> before, after;
  for (const auto& s : previous) before[key_of(s)] = &s;
  for (const auto& s : current) after[key_of(s)] = &s;
  std::string stamp = local_iso(when);
  std::vector<LogonEvent> events;
  for (const auto& s : current) {
    if (!before.contains(key_of(s))) events.push_back(event_of(s, "Logon", stamp));
  }
  for (const auto& s : previous) {
    if (!after.contains(key_of(s))) events.push_back(event_of(s, "Logoff", stamp));
  }
  for (const auto& s : current) {
    auto it = before.find(key_of(s));
    if (it == before.end()) continue;
    const auto& was = it->second->session_flags;
    const auto& is = s.session_flags;
    // Both polls must know the lock state. Unlocked to Locked gives DisplayLock and the reverse
    // DisplayUnlock, but a user whose flags go from Unlocked to null, having left the console,
    // gives no event.
    if (was && is && *was != *is) {
      events.push_back(event_of(s, *is == "Locked" ? "DisplayLock" : "DisplayUnlock", stamp));
    }
  }
  return events;
}

json logon_payload(const std::vector<LogonEvent>& events,
                   const std::vector<SessionRecord>& sessions) {
  // Started as arrays so that an empty list goes out as [] and not as null; a heartbeat without
  // events sends just that.
  json e = json::array();
  for (const auto& event : events) e.push_back(to_json(event));
  json s = json::array();
  for (const auto& session : sessions) s.push_back(to_json(session));
  return json{{"logonEvents", std::move(e)}, {"logonInfoItems", std::move(s)}};
}

LogonListener::LogonListener(LogonListenerOptions options) : options_(std::move(options)) {
  // A null clock means the real one. The pointer is not owned, so a clock passed in must outlive
  // the listener.
  if (!options_.clock) options_.clock = &real_clock();
}

bool LogonListener::start_listener() {
  Clock& clock = *options_.clock;
  std::vector<SessionRecord> previous;
  std::optional<MonoTime> last_report;
  bool token_usable = true;
  while (token_usable) {
    auto current = options_.enumerate();
    if (!current.ok()) {
      // A failed read says nothing about who left: the previous list stays for the next poll.
      spdlog::error("Failed to enumerate the logon sessions: {}", current.message());
      clock.sleep_for(options_.poll_interval);
      continue;
    }
    std::vector<LogonEvent> events;
    if (!previous.empty()) events = detect_events(previous, *current, clock.now());
    previous = std::move(*current);

    bool heartbeat_due = !last_report || clock.steady_now() - *last_report >= options_.heartbeat;
    if (!events.empty() || heartbeat_due) {
      SendOutcome sent = options_.send(logon_payload(events, previous));
      if (sent.request_ok) last_report = clock.steady_now();
      if (!sent.token_usable) {
        spdlog::info("Bearer token no longer valid, exiting listener loop");
        token_usable = false;
        break;
      }
    }
    // The child idles between polls: what the poll and its report left behind goes back to
    // the system.
    platform::release_idle_memory();
    clock.sleep_for(last_report ? options_.poll_interval : options_.first_report_interval);
  }
  spdlog::info("start_listener finished");
  return token_usable;
}

int logon_event_listener_subprocess(const std::string& server_config, const std::string& token) {
  // With exceptions turned off, bad text yields a discarded value, which the check below turns
  // into exit code 1.
  auto parsed = json::parse(server_config, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    spdlog::error("the server configuration given to the logon-event child is not a JSON object");
    return 1;
  }
  net::TavoApiService api(parsed);
  if (!token.empty()) api.set_bearer_token(token);
  // Without a token no end is known: remaining is 0 and the thread below is not started.
  std::int64_t remaining = token.empty() ? 0 : api.get_jwt_remaining_seconds();
  spdlog::info("JWT remaining seconds: {}", remaining);
  if (remaining > 0) {
    // The process ends by itself after the token's end, whatever the poll loop is doing, so
    // the service starts a fresh one with its current token.
    std::thread([remaining] {
      // A token with 600 seconds left ends the process after 660.
      std::int64_t seconds = remaining + kTokenMargin.count();
      spdlog::info("JWT expiry kill-thread: sleeping {}s then terminating process", seconds);
      real_clock().sleep_for(Seconds(seconds));
      spdlog::info("JWT token expired, terminating process");
      // _Exit runs no destructors or exit handlers, so buffered log lines have to be flushed by
      // hand before it.
      spdlog::default_logger()->flush();
      std::_Exit(0);
    }).detach();
  }

  const auto& settings = config::deployment();
  // Read once: the name a host has when the process starts is the one its sessions carry.
  const std::optional<std::string> host_name = platform::host_name();
  LogonListenerOptions options;
  options.poll_interval = Seconds(settings.logon_poll_seconds);
  options.enumerate = [&]() -> StatusOr<std::vector<SessionRecord>> {
    platform::ConsoleSession console = platform::read_console_session();
    // One instant serves both the login lines and the records, so idle times and current_time
    // refer to the same moment.
    WallTime now = real_clock().now();
    auto lines = platform::read_login_lines({.utmp = settings.utmp_path}, now);
    if (!lines.ok()) return lines.status();
    return build_sessions(*lines, console, now, host_name, platform::user_id_of);
  };
  options.send = [&api](const json& payload) -> SendOutcome {
    spdlog::info("send logon info to server: {} sessions, {} events",
                 payload["logonInfoItems"].size(), payload["logonEvents"].size());
    spdlog::debug("{}", payload.dump());
    auto answer = api.request("POST", net::TAVO_API_LOGONINFO, {.json = payload});
    if (answer.ok) {
      spdlog::info("{}", answer.reply ? answer.reply->body : "");
    } else {
      spdlog::warn("Unable to send logon info, got {}", answer.error.value_or(""));
    }
    // Asked after each request whatever its outcome, so that the listener stops before it reports
    // with a token that has run out. With 59 seconds left it stops, with 60 it goes on.
    if (api.get_jwt_remaining_seconds() < kTokenMargin.count()) {
      spdlog::warn("JWT token expired or about to expire, need to refresh");
      return {false, false};
    }
    // A failed request with a live token clears only request_ok: the loop goes on and last_report
    // does not move.
    return {true, answer.ok};
  };
  LogonListener listener(std::move(options));
  bool usable = true;
  while (usable) {
    try {
      // A normal return carries false and ends the loop. An exception leaves usable true, so the
      // listener begins again with no previous list and sends the sessions in its first successful
      // poll.
      usable = listener.start_listener();
    } catch (const std::exception& e) {
      spdlog::error("the logon listener failed: {}", e.what());
      continue;
    }
    real_clock().sleep_for(kRestartPause);
  }
  spdlog::info("end logon_event_listener_subprocess, bearer_token_still_valid={}",
               usable ? "True" : "False");
  return 0;
}

}  // namespace tavo::background
