// The commands that change a unit's settings: set (key=value pairs) and net (IP settings).
// Each change goes through its configuration operation and is then read back from the unit;
// a value that does not read back as asked is a failure.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"
#include "cli/unit_settings.hpp"
#include "qiro/ipv4.hpp"

namespace qiro::cli {

namespace {

// One change as it was asked and as the unit reads it back.
struct Change {
  // The requested value must have the JSON type and spelling the unit reports, since the two are
  // compared as JSON: the number 8 equals 8 but not the text "8".
  std::string key;
  Json requested;
  Json read_back;
  bool matches() const { return requested == read_back; }
};

// Shows the changes, then fails (as an operation) when one did not read back.
int report_changes(Context& context, const HostAddress& host, const std::vector<Change>& changes) {
  Output& out = context.output();
  bool all_match = true;
  if (out.json()) {
    Json list = Json::array();
    for (const Change& c : changes) {
      list.push_back(Json{{"key", c.key},
                          {"requested", c.requested},
                          {"read_back", c.read_back},
                          {"matches", c.matches()}});
      all_match = all_match && c.matches();
    }
    out.document(Json{{"host", host.ip}, {"port", host.port}, {"changes", list}});
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const Change& c : changes) {
      rows.push_back(
          {c.key, cell_text(c.requested), cell_text(c.read_back), c.matches() ? "ok" : "MISMATCH"});
      all_match = all_match && c.matches();
    }
    out.table({"SETTING", "REQUESTED", "READ BACK", ""}, rows);
  }
  if (all_match) return EXIT_SUCCESS_STATUS;
  // The errors follow in both output forms, one for each setting that differs, so a JSON reader
  // gets the full list of changes first.
  for (const Change& c : changes) {
    if (!c.matches()) {
      out.error("qiro: " + c.key + " reads back as " + cell_text(c.read_back) + ", not " +
                cell_text(c.requested));
    }
  }
  return EXIT_FAILED;
}

// ---- set ----

const char* role_name(int role) {
  // These names are compared with the role_name the unit reports, so their spelling decides
  // whether a change counts as read back. Any value but 1 gives COORDINATOR.
  return role == 1 ? "ROUTER" : "COORDINATOR";
}

// Compared with bridge_mode_name in the same way; any value but 1 gives MASTER.
const char* mode_name(int mode) {
  return mode == 1 ? "REMOTE" : "MASTER";
}

// Sends only the settings that were given, one operation after another on one session, then reads
// the unit once and compares. Settings that were not asked for do not appear in the report.
int apply_settings(Context& context, const HostAddress& host, const UnitSettings& wanted) {
  auto session = context.open_session();
  session->connect(host);

  if (wanted.hostname) session->run("set_hostname", Json::array({*wanted.hostname}));
  if (wanted.mode || wanted.master_ip) {
    // The mode and the Master IP travel together: what is not given stays as stored.
    const Json stored = session->run("get_config")["config"];
    const int mode = wanted.mode.value_or(stored.value("mode", 0));
    const Json master =
        wanted.master_ip ? Json(*wanted.master_ip) : stored.value("target_ip", Json());
    session->run("save_config", Json::array({mode, master}));
  }
  if (wanted.tx_power) session->run("set_tx_power", Json::array({*wanted.tx_power}));
  if (wanted.role) session->run("set_role", Json::array({*wanted.role}));

  // What the unit stores now, asked afresh.
  const Json config = session->run("get_config")["config"];
  // Transmit power and role are compared with the status, the other settings with the
  // configuration, so both are needed.
  const Json status = session->run("get_status")["status"];
  std::vector<Change> changes;
  if (wanted.hostname) changes.push_back({"hostname", *wanted.hostname, config["hostname"]});
  if (wanted.mode) changes.push_back({"mode", mode_name(*wanted.mode), config["bridge_mode_name"]});
  if (wanted.master_ip) changes.push_back({"master-ip", *wanted.master_ip, config["target_ip"]});
  if (wanted.tx_power) changes.push_back({"tx-power", *wanted.tx_power, status["tx_power_dbm"]});
  if (wanted.role) changes.push_back({"role", role_name(*wanted.role), status["role_name"]});
  return report_changes(context, host, changes);
}

void add_set(CLI::App& app, Context& context) {
  auto pairs = std::make_shared<std::vector<std::string>>();
  // HOST is registered inside add_unit_command and SETTINGS after it, which fixes their order on
  // the command line.
  auto* command = add_unit_command(
      app, context, "set", "Change a unit's settings and read them back",
      "Keys: hostname=NAME (at most 31 characters), mode=local|remote (local: the unit is the\n"
      "Master), master-ip=IP, tx-power=DBM (-30 to 30), role=coordinator|router.\n"
      "Examples:\n"
      "  qiro set 192.168.1.20 hostname=garage tx-power=8\n"
      "  qiro set 192.168.1.20 mode=remote master-ip=192.168.1.10 --json",
      [pairs](Context& c, const HostAddress& host) {
        // The pairs are parsed when the work runs but before apply_settings opens a session, so a
        // wrong key or value leaves the unit untouched.
        UnitSettings wanted;
        try {
          wanted = parse_unit_settings(*pairs);
        } catch (const std::invalid_argument& e) {
          throw UsageError(e.what());
        }
        return apply_settings(c, host, wanted);
      });
  command->add_option("SETTINGS", *pairs, "KEY=VALUE pairs")->required();
}

// ---- net ----

struct NetArguments {
  bool dhcp = false;
  std::string address;  // IP/PREFIX with --static
  std::string gateway;
  std::string dns;
};

// "255.255.255.0" for 24.
std::string netmask_of(int prefix) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 has its own case. For prefix 20 the
  // shift is 12, the mask is 0xFFFFF000 and the text 255.255.240.0.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
         std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

struct StaticAddress {
  std::string ip;
  std::string netmask;
};

// Splits IP/PREFIX and returns the address with its netmask. Text without a slash leaves the
// prefix empty and bits at -1, so it is refused by the same range check as a prefix of 0 or 33.
StaticAddress parse_static_address(const std::string& text) {
  const auto slash = text.find('/');
  const std::string ip = text.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? "" : text.substr(slash + 1);
  int bits = -1;
  // At most two characters, all digits, keep std::stoi from throwing or overflowing; "99" converts
  // and is then refused by the range.
  if (!prefix.empty() && prefix.size() <= 2 &&
      prefix.find_first_not_of("0123456789") == std::string::npos) {
    bits = std::stoi(prefix);
  }
  if (!qiro::parse_ipv4(ip, qiro::Ipv4Syntax::dotted_quad) || bits < 1 || bits > 32) {
    throw UsageError("--static: invalid address '" + text +
                     "': expected IP/PREFIX such as 192.168.1.20/24 (prefix 1 to 32)");
  }
  return {ip, netmask_of(bits)};
}

// Empty text means the option was not given and passes.
void check_address_option(const char* option, const std::string& text) {
  if (!text.empty() && !qiro::parse_ipv4(text, qiro::Ipv4Syntax::dotted_quad)) {
    throw UsageError(std::string(option) + ": invalid address '" + text +
                     "': expected an IPv4 address such as 192.168.1.1");
  }
}

// Null tells the bridge call that the value was not given, while its place in the argument list is
// kept.
Json optional_text(const std::string& text) {
  return text.empty() ? Json() : Json(text);
}

int apply_network(Context& context, const HostAddress& host, const NetArguments& args) {
  // Stays empty for DHCP, and from here on its presence selects the static branch. All addresses
  // are checked before the session is opened, so a mistyped gateway cannot leave a unit half
  // configured.
  std::optional<StaticAddress> fixed;
  if (!args.dhcp) fixed = parse_static_address(args.address);
  check_address_option("--gateway", args.gateway);
  check_address_option("--dns", args.dns);

  auto session = context.open_session();
  session->connect(host);
  if (fixed) {
    session->run("set_network_config",
                 Json::array({"STATIC", fixed->ip, fixed->netmask, optional_text(args.gateway),
                              optional_text(args.dns)}));
  } else {
    session->run("set_network_config", Json::array({"DHCP"}));
  }
  // The stored configuration is read back, not the address in use, since the unit takes the new
  // settings only when its network next starts.
  const Json config = session->run("get_config")["config"];
  std::vector<Change> changes{{"ip-mode", fixed ? "STATIC" : "DHCP", config["ip_mode_name"]}};
  if (fixed) {
    changes.push_back({"ip", fixed->ip, config["static_ip"]});
    changes.push_back({"netmask", fixed->netmask, config["static_netmask"]});
    // Gateway and DNS are compared only when given; otherwise there is no requested value to hold
    // against the unit's.
    if (!args.gateway.empty())
      changes.push_back({"gateway", args.gateway, config["static_gateway"]});
    if (!args.dns.empty()) changes.push_back({"dns", args.dns, config["static_dns"]});
  }
  return report_changes(context, host, changes);
}

void add_net(CLI::App& app, Context& context) {
  auto args = std::make_shared<NetArguments>();
  auto* command = add_unit_command(
      app, context, "net", "Change a unit's IP settings (DHCP or static)",
      "The unit takes the new settings when it next starts its network (a restart).\n"
      "Examples:\n"
      "  qiro net 192.168.1.20 --dhcp\n"
      "  qiro net 192.168.1.20 --static 192.168.1.50/24 --gateway 192.168.1.1 --dns 192.168.1.1",
      [args](Context& c, const HostAddress& host) {
        // The parser rules out both options together but not the absence of both. An empty
        // --static value also ends here.
        if (!args->dhcp && args->address.empty()) {
          throw UsageError("net: give --dhcp or --static IP/PREFIX");
        }
        return apply_network(c, host, *args);
      });
  auto* dhcp = command->add_flag("--dhcp", args->dhcp, "Take the address from DHCP");
  auto* fixed =
      command->add_option("--static", args->address, "A fixed address")->type_name("IP/PREFIX");
  // Since --gateway and --dns need --static, this exclusion also keeps them from being combined
  // with --dhcp.
  dhcp->excludes(fixed);
  command->add_option("--gateway", args->gateway, "The gateway of the fixed address")
      ->type_name("G")
      ->needs(fixed);
  command->add_option("--dns", args->dns, "The DNS server of the fixed address")
      ->type_name("D")
      ->needs(fixed);
}

}  // namespace

void add_config_commands(CLI::App& app, Context& context) {
  add_set(app, context);
  add_net(app, context);
}

}  // namespace qiro::cli
