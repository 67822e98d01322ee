// One setting applied to many units: bridge mode with Master IP, transmit power, Zigbee role,
// IP mode DHCP or a numbered hostname. Each unit over a short-lived connection of its own,
// its value read back afterwards; a preview reads what each unit has now and what it would
// get, and changes nothing.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "protocol_bridge/api_result.hpp"
#include "protocol_bridge/operations.hpp"
#include "protocol_bridge/protocol_bridge.hpp"
#include "protocol_bridge/unit_targets.hpp"
#include "qiro/client.hpp"
#include "qiro/ipv4.hpp"
#include "qiro/utf8.hpp"

namespace qiro::app {
namespace {

constexpr double APPLY_CLIENT_TIMEOUT = 3.0;
// A unit may take a moment before it reads back a stored change: read again this often.
constexpr int READ_BACK_ATTEMPTS = 6;
// Six reads have five pauses between them, so a unit that never shows the change costs about half
// a second on top of the reads themselves.
constexpr std::chrono::milliseconds READ_BACK_PAUSE{100};
constexpr std::size_t MAX_HOSTNAME_CHARS = 31;
constexpr int TX_POWER_MIN = -30;
constexpr int TX_POWER_MAX = 30;

// One change, checked, with how to apply it and how to read it on a unit.
struct Change {
  // The name from the request; apply_to_units selects the hostname length check by it and repeats
  // it in the result.
  std::string setting;
  // The value unit number `n` (1-based, in the order given) is to read.
  std::function<std::string(std::size_t n)> planned;
  // Must give the value in exactly the text form that `planned` uses, because success is decided
  // by comparing the two strings.
  std::function<std::string(qiro::BridgeClient&)> read;
  // The hostname change sends the `planned` text; the other settings act on the value captured
  // when the request was parsed and ignore it.
  std::function<void(qiro::BridgeClient&, const std::string& planned)> apply;
};

// Fetches the configuration anew on each call, which the repeated read-back depends on. A missing
// configuration throws, and apply_to_units turns that into the unit's error 621.
std::string read_config_of(qiro::BridgeClient& client,
                           const std::function<std::string(const qiro::models::BridgeNvmConfig&)>& f) {
  const auto config = client.get_config();
  if (!config) throw std::runtime_error("Device did not report its configuration");
  return f(*config);
}

std::string read_status_of(qiro::BridgeClient& client,
                           const std::function<std::string(const qiro::models::BridgeStatus&)>& f) {
  const auto status = client.get_status();
  if (!status) throw std::runtime_error("Device did not report its status");
  return f(*status);
}

// Builds the text that the bridge_mode change plans: the mode name and, for a client, a space and
// the Master IP. A client without an address gives a trailing space only, which equals no planned
// value.
std::string bridge_mode_value(const qiro::models::BridgeNvmConfig& c) {
  std::string text = c.bridge_mode_name();
  if (c.mode == qiro::MODE_CLIENT) text += " " + c.target_ip.value_or("");
  return text;
}

// The change a request names, or the numbered refusal of it.
std::variant<Change, Json> parse_change(const Json& change) {
  // A refusal travels as the variant's Json alternative, so the caller must test for it before it
  // takes the Change.
  const auto invalid = [](const std::string& why) {
    return Json(api_error(620, "Invalid change: " + why));
  };
  if (!change.is_object()) return invalid("not an object");
  const auto setting = change.find("setting");
  if (setting == change.end() || !setting->is_string()) return invalid("no 'setting'");
  Change c;
  c.setting = setting->get<std::string>();
  if (c.setting == "bridge_mode") {
    const auto mode = change.find("mode");
    // The order of these tests matters: the iterator may be read only once it is known not to be
    // end(), and get<int>() throws on a value such as text.
    if (mode == change.end() || !mode->is_number_integer() ||
        (mode->get<int>() != 0 && mode->get<int>() != 1)) {
      return invalid("'mode' must be 0 (MASTER) or 1 (REMOTE)");
    }
    const bool remote = mode->get<int>() == 1;
    std::string master;
    if (remote) {
      const auto ip = change.find("master_ip");
      if (ip == change.end() || !ip->is_string() || !qiro::parse_ipv4(ip->get<std::string>())) {
        return invalid("'master_ip' must be a dotted IPv4 address");
      }
      master = ip->get<std::string>();
    }
    // The lambdas capture copies, because they run after parse_change has returned and its local
    // variables are gone.
    c.planned = [remote, master](std::size_t) {
      return remote ? "REMOTE " + master : std::string("MASTER");
    };
    c.read = [](qiro::BridgeClient& client) { return read_config_of(client, bridge_mode_value); };
    c.apply = [remote, master](qiro::BridgeClient& client, const std::string&) {
      // REMOTE is the protocol's client mode and MASTER its server mode; an address goes along for
      // REMOTE only.
      client.set_config(remote ? qiro::MODE_CLIENT : qiro::MODE_SERVER,
                        remote ? std::optional<std::string>(master) : std::nullopt);
    };
  } else if (c.setting == "tx_power") {
    const auto power = change.find("power_dbm");
    // The range is tested in 64 bits: 4294967296, for example, would turn into 0 as an int and
    // pass.
    if (power == change.end() || !power->is_number_integer() ||
        power->get<std::int64_t>() < TX_POWER_MIN || power->get<std::int64_t>() > TX_POWER_MAX) {
      return invalid("'power_dbm' must be an integer from -30 to 30");
    }
    const int dbm = power->get<int>();
    c.planned = [dbm](std::size_t) { return std::to_string(dbm); };
    c.read = [](qiro::BridgeClient& client) {
      return read_status_of(client, [](const auto& s) { return std::to_string(s.tx_power_dbm); });
    };
    c.apply = [dbm](qiro::BridgeClient& client, const std::string&) { client.set_tx_power(dbm); };
  } else if (c.setting == "role") {
    const auto role = change.find("role");
    if (role == change.end() || !role->is_number_integer() ||
        (role->get<int>() != 0 && role->get<int>() != 1)) {
      return invalid("'role' must be 0 (COORDINATOR) or 1 (ROUTER)");
    }
    // The request's 0 and 1 are translated to the protocol's role constants here, so neither side
    // depends on the other's numbering.
    const int wire = role->get<int>() == 1 ? qiro::ROLE_ROUTER : qiro::ROLE_COORDINATOR;
    // A throwaway configuration, made only to get the role's name. That name has to equal what the
    // status's role_name() returns, or the read-back can never match.
    qiro::models::BridgeNvmConfig named;
    named.role = wire;
    c.planned = [name = named.role_name()](std::size_t) { return name; };
    c.read = [](qiro::BridgeClient& client) {
      return read_status_of(client, [](const auto& s) { return s.role_name(); });
    };
    c.apply = [wire](qiro::BridgeClient& client, const std::string&) { client.set_role(wire); };
  } else if (c.setting == "ip_mode") {
    const auto mode = change.find("mode");
    // Comparing with a text literal is false for JSON of another type, so this needs no
    // is_string() test.
    if (mode == change.end() || *mode != "DHCP") return invalid("'mode' must be \"DHCP\"");
    c.planned = [](std::size_t) { return std::string("DHCP"); };
    c.read = [](qiro::BridgeClient& client) {
      return read_config_of(client, [](const auto& cfg) { return cfg.ip_mode_name(); });
    };
    c.apply = [](qiro::BridgeClient& client, const std::string&) {
      // The unit's other network switches stay as they are.
      const auto config = client.get_config();
      // Stops before anything is written: without the current configuration there are no switch
      // values to pass along unchanged.
      if (!config) throw std::runtime_error("Device did not report its configuration");
      client.set_network_config(qiro::IP_MODE_DHCP, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, config->tls_enabled, config->auth_enabled,
                                config->rawmac_enabled);
    };
  } else if (c.setting == "hostname") {
    const auto pattern = change.find("pattern");
    if (pattern == change.end() || !pattern->is_string() ||
        pattern->get_ref<const std::string&>().find("{n}") == std::string::npos) {
      return invalid("'pattern' must be a text with {n} where the number goes");
    }
    const std::string text = pattern->get<std::string>();
    c.planned = [text](std::size_t n) {
      std::string out = text;
      // Replaces each {n} and goes on searching behind the inserted digits. For "b{n}-{n}" and
      // unit 12 the first match at 1 gives "b12-{n}", the search resumes at 3, and the result is
      // "b12-12".
      for (auto at = out.find("{n}"); at != std::string::npos; at = out.find("{n}", at)) {
        out.replace(at, 3, std::to_string(n));
        at += std::to_string(n).size();
      }
      return out;
    };
    c.read = [](qiro::BridgeClient& client) {
      return read_status_of(client, [](const auto& s) { return s.hostname; });
    };
    c.apply = [](qiro::BridgeClient& client, const std::string& planned) {
      client.set_hostname(planned);
    };
  } else {
    return invalid("unknown setting '" + c.setting + "'");
  }
  return c;
}

}  // namespace

// Works through the units one after another on the calling thread. A unit that fails is noted in
// its own entry and the rest still get their turn; changes already made to earlier units are not
// rolled back.
Json ProtocolBridge::apply_to_units(const Json& units, const Json& change, bool preview) {
  // Must come first: the loop below reads each unit's "ip" and "port" without testing them.
  if (auto refusal = unit_list_refusal(units)) return *refusal;
  auto parsed = parse_change(change);
  if (auto* refusal = std::get_if<Json>(&parsed)) return *refusal;
  const Change& c = std::get<Change>(parsed);
  // Every planned value is checked before any unit is contacted.
  if (c.setting == "hostname") {
    // The number's digits count towards the length. A 33-character pattern with one {n} gives 31
    // characters for unit 9 but 32 for unit 10, so a list of ten units is refused as a whole.
    for (std::size_t n = 1; n <= units.size(); ++n) {
      if (qiro::utf8_length(c.planned(n)) > MAX_HOSTNAME_CHARS) {
        return api_error(214, "Hostname exceeds maximum length of 31 characters");
      }
    }
  }

  Json results = Json::array();
  std::size_t failed = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Json& unit = units[i];
    const std::string ip = unit["ip"].get<std::string>();
    const int port = unit["port"].get<int>();
    // The number follows the position in the list, so a failed unit still uses up its own: the
    // third unit gets 3 even when the second could not be reached.
    const std::string planned = c.planned(i + 1);
    Json entry = Json::object();
    entry["ip"] = ip;
    entry["port"] = port;
    entry["name"] = unit.contains("name") && unit["name"].is_string() ? unit["name"] : Json(ip);
    // The entry starts out as a failure with every key present, so it is complete whichever step
    // below throws.
    entry["success"] = false;
    entry["current"] = nullptr;
    entry["planned"] = planned;
    entry["read_back"] = nullptr;
    entry["error"] = nullptr;
    try {
      // The unit's log lines are not shown, so a callback that drops them keeps none buffered.
      qiro::BridgeClient client(ip, port, APPLY_CLIENT_TIMEOUT, [](const std::string&) {});
      // Held in a named variable to last until this unit is done; an unnamed result would be
      // destroyed at the end of the statement, before the first request.
      auto scope = client.enter();
      const auto status = client.get_status();
      if (!status) throw std::runtime_error(ip + " did not report its status");
      // This holds for a preview too, and it is decided before the setting is read.
      if (status->is_recovery()) {
        entry["error"] = error_text(623, "Settings cannot be changed in Recovery Mode");
      } else {
        // Read before the change is applied, so the entry shows the old value even when applying
        // fails.
        const std::string current = c.read(client);
        entry["current"] = current;
        if (preview) {
          entry["success"] = true;
        } else {
          c.apply(client, planned);
          std::string read_back = c.read(client);
          // Counting starts at 1 because the read above was the first attempt. Only a differing
          // value is read again; a read that throws goes straight to the catch, leaving
          // "read_back" null although the change was already sent.
          for (int attempt = 1; attempt < READ_BACK_ATTEMPTS && read_back != planned; ++attempt) {
            std::this_thread::sleep_for(READ_BACK_PAUSE);
            read_back = c.read(client);
          }
          entry["read_back"] = read_back;
          if (read_back == planned) {
            entry["success"] = true;
          } else {
            entry["error"] =
                error_text(622, "The unit reads back '" + read_back + "', not '" + planned + "'");
          }
        }
      }
    } catch (const std::exception& e) {
      // Covers connecting as well as reading and applying, so one unit's exception cannot end the
      // loop.
      entry["error"] = error_text(621, std::string("Applying the change failed: ") + e.what());
    }
    if (!entry["success"].get<bool>()) ++failed;
    results.push_back(std::move(entry));
  }
  // With 2 of 5 units failed the error is "[Error 621] Failed on 2 of 5 units", whichever numbers
  // the entries themselves carry. The keys added below follow "success" and "error".
  Json result = tally_result(621, failed, units.size(), "units");
  result["preview"] = preview;
  result["setting"] = c.setting;
  result["results"] = std::move(results);
  return result;
}

namespace {

// The handler fetches its arguments by position, so the order of this list must agree with the
// indexes 0, 1 and 2. A "change" left out arrives as null, which parse_change refuses as not an
// object.
const OperationRegistrar reg_apply_to_units{
    "apply_to_units",
    {{"units", nullptr}, {"change", nullptr}, {"preview", false}},
    [](ProtocolBridge& b, const Args& a) {
      return b.apply_to_units(a.get<Json>(0), a.get<Json>(1), a.get<bool>(2));
    }};

}  // namespace
}  // namespace qiro::app
