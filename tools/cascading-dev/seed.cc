/*
 * Turns seed text into checked data for the dev backend. JSON is first rebuilt as a YAML tree, so
 * both formats share one reader with the same key checks, defaults and messages. The reader fills
 * the nodes, then the contracts, and stops at the first fault. Validation runs last because it
 * needs both lists complete; it also adds missing connect contracts and target metadata.
 * Exceptions from yaml-cpp are caught in the parse functions and come back as error values. A
 * result with an error may still hold a half-filled seed, so test the error before using the
 * value.
 */
#include "tools/cascading-dev/seed.h"

#include <google/protobuf/util/time_util.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace qel::cascading_dev {
namespace {

using ::google::protobuf::Timestamp;
using ::google::protobuf::util::TimeUtil;

// The member nodes name no connect contracts here, so Validate makes one for each of the nine
// below the root and puts them after the seven listed. The deepest nodes, such as east-a-1, are at
// level 4, which leaves one level free under max_level.
constexpr std::string_view kDemoSeed =
    R"yaml(# Demo data of the dev backend. The current node "east" sits below the root,
# between its siblings "west" and "north" and its own children and grandchildren.
current: east
# Deepest level a node may join at; the root is level 1.
max_level: 5
nodes:
  - {id: root, name: Headquarters, address: 10.10.0.1, port: "9443", realm: hq.example}
  - {id: east, parent: root, name: East Region, address: 10.20.0.1, port: "9443", realm: east.example}
  - {id: west, parent: root, name: West Region, address: 10.30.0.1, port: "9443", realm: west.example}
  - {id: north, parent: root, name: North Region, address: 10.40.0.1, port: "9443", realm: north.example, online: false}
  - {id: east-a, parent: east, name: East Plant A, address: 10.20.1.1, port: "9443", realm: a.east.example}
  - {id: east-b, parent: east, name: East Plant B, address: 10.20.2.1, port: "9443", realm: b.east.example}
  - {id: east-c, parent: east, name: East Lab, address: 10.20.3.1, port: "9443", realm: lab.east.example, online: false}
  - {id: east-a-1, parent: east-a, name: Line A1, address: 10.20.1.11, port: "9443", realm: a1.a.east.example}
  - {id: east-a-2, parent: east-a, name: Line A2, address: 10.20.1.12, port: "9443", realm: a2.a.east.example}
  - {id: west-a, parent: west, name: West Depot, address: 10.30.1.1, port: "9443", realm: depot.west.example}
  # Nodes that have applied to join "east" and are not part of the tree yet.
  - {id: south, applicant: true, name: South Office, address: 10.50.0.1, port: "9443", realm: south.example}
  - {id: harbor, applicant: true, name: Harbor Office, address: 10.60.0.1, port: "9443", realm: harbor.example, online: false}
contracts:
  - {id: c-south, type: ConnectToParentNode, status: PENDING, source: south, target: east,
     apply_message: South office asks to join the East region}
  - {id: c-harbor, type: ConnectToParentNode, status: CREATED, source: harbor, target: east,
     apply_message: Harbor office asks to join the East region}
  - {id: t-east-west, type: CrossNodeTrust, status: COMPLETED, source: east, target: west, audit: [root],
     apply_message: share the parts catalogue, accept_message: welcome}
  - {id: t-east-north, type: CrossNodeTrust, status: PENDING, source: east, target: north, audit: [root],
     apply_message: share the maintenance plans}
  - {id: t-east-west-a, type: CrossNodeTrust, status: REJECTED, source: east, target: west-a, audit: [root],
     apply_message: share the depot stock, reject_message: not this quarter}
  - {id: t-west-east, type: CrossNodeTrust, status: PENDING, source: west, target: east, audit: [root],
     apply_message: read the East dashboards}
  - {id: t-north-east, type: CrossNodeTrust, status: COMPLETED, source: north, target: east, audit: [root],
     apply_message: read the East alarms, accept_message: granted}
)yaml";

errors::Error Fail(const std::string& text) { return errors::Error::New("seed: " + text); }

// Keeps the position in the file next to the message where yaml-cpp has one.
std::string Where(const YAML::Node& node) {
  // Nodes built from JSON have no mark, so their messages carry no line. yaml-cpp counts lines
  // from 0, hence the + 1.
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return " (line " + std::to_string(mark.line + 1) + ")";
}

// Stops at the first key outside the allowed set. Without this check a misspelt key would be
// ignored: a "parnet" would leave the node without a parent and so make it a second root.
bool CheckKeys(const YAML::Node& map, const std::set<std::string>& allowed, const std::string& what,
               errors::Error* error) {
  for (const auto& item : map) {
    const std::string key = item.first.as<std::string>();
    if (!allowed.count(key)) {
      *error = Fail("unknown key \"" + key + "\" in " + what + Where(item.first));
      return false;
    }
  }
  return true;
}

// Reads an optional scalar as text. A missing key, a null and an empty string all give "", so
// callers can't tell them apart. A list or map in its place makes as() throw, which the parse
// functions turn into an error.
std::string Text(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return "";
  return v.as<std::string>();
}

// An absent time is not a fault: *out keeps what the caller put there, so defaults must be set
// before the call.
bool ReadTime(const YAML::Node& map, const char* key, Timestamp* out, errors::Error* error) {
  const std::string text = Text(map, key);
  if (text.empty()) return true;
  if (!TimeUtil::FromString(text, out)) {
    *error = Fail(std::string(key) + " \"" + text + "\" is not an RFC 3339 time" + Where(map[key]));
    return false;
  }
  return true;
}

// Accepts an enum value by its name or by its number, which lets JSON seeds write plain numbers.
// Unlike ReadTime, a missing value is an error, and its place is that of the whole map, because a
// key that isn't there has no node to take a mark from.
template <class Enum>
bool ReadEnum(const YAML::Node& map, const char* key, bool (*parse)(const std::string&, Enum*),
              bool (*valid)(int), Enum* out, errors::Error* error) {
  const std::string text = Text(map, key);
  if (text.empty()) {
    *error = Fail(std::string(key) + " is missing" + Where(map));
    return false;
  }
  if (parse(text, out)) return true;
  // stoi throws on text that is no number or doesn't fit an int; both drop through to the message
  // below. Comparing used with the length rejects trailing characters, so "1x" is not read as 1,
  // and valid() rejects numbers outside the enum.
  try {
    size_t used = 0;
    const int n = std::stoi(text, &used);
    if (used == text.size() && valid(n)) {
      *out = static_cast<Enum>(n);
      return true;
    }
  } catch (const std::exception&) {
  }
  *error = Fail(std::string(key) + " \"" + text + "\" is not a known value" + Where(map[key]));
  return false;
}

// The states in which a connect-to-parent contract keeps its source in the tree.
bool JoinsMember(pb::ContractStatus s) {
  return s == pb::COMPLETED || s == pb::CONFIRMED || s == pb::DELETING;
}

// Counts the nodes from id up to the root, both included: the root gives 1, its child 2. A path
// without a cycle can't be longer than the number of members, so a cycle is cut off at
// members.size() + 1, which the caller tests for. A parent that isn't a member ends the walk early
// with a level that is too low; Validate reports that parent when it reaches the node naming it.
int LevelOf(const std::map<std::string, const SeedNode*>& members, const std::string& id) {
  int level = 0;
  for (std::string at = id; !at.empty() && level <= static_cast<int>(members.size()); ++level) {
    auto it = members.find(at);
    if (it == members.end()) break;
    at = it->second->node.parent_node_id();
  }
  return level;
}

// Checks references and the tree shape, and gives every member below the root
// its connect-to-parent contract.
errors::Error Validate(Seed* seed) {
  if (seed->max_level < 1) return Fail("max_level must be at least 1");
  // Holds tree nodes only, while known also holds applicants. Parents and the current node must be
  // members, but contracts may name either kind, since an applicant is the source of its own join
  // request. The pointers stay good because no node is added to the seed in this function.
  std::map<std::string, const SeedNode*> members;
  std::set<std::string> known;
  std::vector<std::string> roots;
  for (const SeedNode& n : seed->nodes) {
    const std::string& id = n.node.id();
    if (id.empty()) return Fail("a node has no id");
    if (!known.insert(id).second) return Fail("node id \"" + id + "\" is used twice");
    if (!n.in_tree) {
      if (!n.node.parent_node_id().empty())
        return Fail("applicant \"" + id + "\" can not have a parent");
      continue;
    }
    members[id] = &n;
    if (n.node.parent_node_id().empty()) roots.push_back(id);
  }
  // A tree made only of a cycle has no parentless node and fails here already; a cycle beside a
  // proper root is caught by the level check below.
  if (roots.size() != 1) {
    return Fail("the tree needs exactly one root (a member node without parent), found " +
                std::to_string(roots.size()));
  }
  for (const auto& [id, n] : members) {
    const std::string& parent = n->node.parent_node_id();
    if (!parent.empty() && !members.count(parent)) {
      return Fail("parent \"" + parent + "\" of node \"" + id + "\" is not a member node");
    }
    const int level = LevelOf(members, id);
    // The cycle test comes before the depth test, or a cycle longer than max_level would be
    // reported as a node that is too deep.
    if (level > static_cast<int>(members.size()))
      return Fail("node \"" + id + "\" is in a parent cycle");
    if (level > seed->max_level) {
      return Fail("node \"" + id + "\" is at level " + std::to_string(level) +
                  ", deeper than max_level");
    }
  }
  if (!members.count(seed->current_node_id)) {
    return Fail("current node \"" + seed->current_node_id + "\" is not a member node");
  }

  // Points into seed->contracts, so that vector must not grow while the map is in use. Contracts
  // made below wait in a separate list for this reason.
  std::map<std::string, pb::NodeContract*> contracts;
  for (pb::NodeContract& c : seed->contracts) {
    if (c.id().empty()) return Fail("a contract has no id");
    if (!contracts.emplace(c.id(), &c).second)
      return Fail("contract id \"" + c.id() + "\" is used twice");
    // Loops over pointers to the two ids to share one check without copying the strings.
    for (const std::string* ref : {&c.source_node_id(), &c.target_node_id()}) {
      if (!known.count(*ref))
        return Fail("contract \"" + c.id() + "\" names unknown node \"" + *ref + "\"");
    }
    for (const std::string& audit : c.audit_node_ids()) {
      if (!known.count(audit))
        return Fail("contract \"" + c.id() + "\" names unknown audit node \"" + audit + "\"");
    }
    if (c.source_node_id() == c.target_node_id())
      return Fail("contract \"" + c.id() + "\" joins a node to itself");
  }

  Timestamp now = TimeUtil::GetCurrentTime();
  std::vector<pb::NodeContract> made;
  for (SeedNode& n : seed->nodes) {
    pb::CascadingNode& node = n.node;
    // The root and applicants have no parent to be joined to, so they need no connect contract.
    // Naming one is an error for the root only.
    if (!n.in_tree || node.parent_node_id().empty()) {
      if (!node.contract_id().empty() && n.in_tree)
        return Fail("the root \"" + node.id() + "\" can not have a contract");
      continue;
    }
    // Looks for a listed contract that already joins this node to its parent. The loop doesn't
    // stop at a match, so the last fitting one wins.
    if (node.contract_id().empty()) {
      for (const pb::NodeContract& c : seed->contracts) {
        if (c.contract_type() == pb::ConnectToParentNode && c.source_node_id() == node.id() &&
            c.target_node_id() == node.parent_node_id() && JoinsMember(c.contract_status())) {
          node.set_contract_id(c.id());
        }
      }
    }
    if (!node.contract_id().empty()) {
      auto it = contracts.find(node.contract_id());
      if (it == contracts.end())
        return Fail("contract \"" + node.contract_id() + "\" of node \"" + node.id() +
                    "\" is not listed");
      const pb::NodeContract& c = *it->second;
      // A contract named in the seed must meet the same four conditions as one found by the
      // search: type, source, target and a joining status.
      if (c.contract_type() != pb::ConnectToParentNode || c.source_node_id() != node.id() ||
          c.target_node_id() != node.parent_node_id() || !JoinsMember(c.contract_status())) {
        return Fail("contract \"" + c.id() + "\" does not join node \"" + node.id() +
                    "\" to its parent (a COMPLETED, CONFIRMED or DELETING connect contract)");
      }
      continue;
    }
    std::string id = "c-" + node.id();
    // Steps aside for ids in use: node br gets c-br, or c-br-2 if that is taken, then c-br-3.
    for (int i = 2; contracts.count(id); ++i) id = "c-" + node.id() + "-" + std::to_string(i);
    // The made contract looks as if it was applied for, approved and finished at the moment the
    // node was created, so its four times are equal.
    pb::NodeContract c;
    c.set_id(id);
    c.set_source_node_id(node.id());
    c.set_target_node_id(node.parent_node_id());
    c.set_contract_type(pb::ConnectToParentNode);
    c.set_contract_status(pb::COMPLETED);
    c.set_apply_message("join " + node.parent_node_id());
    *c.mutable_create_at() = node.has_create_at() ? node.create_at() : now;
    *c.mutable_approved_at() = c.create_at();
    *c.mutable_confirm_at() = c.create_at();
    *c.mutable_finish_at() = c.create_at();
    node.set_contract_id(id);
    made.push_back(std::move(c));
    contracts[id] = nullptr;  // reserves the id so that a later made contract can not take it
  }
  // From here on the pointers in contracts may dangle, as the vector can reallocate. The made
  // contracts follow the listed ones in node order.
  for (pb::NodeContract& c : made) seed->contracts.push_back(std::move(c));
  // Runs after the append so that made contracts get target metadata too. The metadata is a copy
  // of the target node's, and a target may be an applicant.
  for (pb::NodeContract& c : seed->contracts) {
    if (c.target_node_meta().address().empty()) {
      for (const SeedNode& n : seed->nodes) {
        if (n.node.id() == c.target_node_id()) *c.mutable_target_node_meta() = n.node.meta();
      }
    }
  }
  // An empty error means success.
  return {};
}

// The as() calls here and in the helpers throw on values of the wrong type, so call this only
// inside a try block, as both parse functions do.
errors::Result<Seed> FromYaml(const YAML::Node& root) {
  errors::Result<Seed> out;
  Seed& seed = out.value;
  errors::Error& error = out.error;
  if (!root.IsMap()) {
    error = Fail("the top level must be a map with current, nodes and contracts");
    return out;
  }
  if (!CheckKeys(root, {"current", "max_level", "nodes", "contracts"}, "the top level", &error))
    return out;
  seed.current_node_id = Text(root, "current");
  if (root["max_level"]) seed.max_level = root["max_level"].as<int>();

  // Taken once, so that the default times of all nodes and contracts keep exact distances from
  // each other.
  const auto now = std::chrono::system_clock::now();
  auto minutes_ago = [&](long minutes) {
    return TimeUtil::TimeTToTimestamp(
        std::chrono::system_clock::to_time_t(now - std::chrono::minutes(minutes)));
  };

  const YAML::Node nodes = root["nodes"];
  if (!nodes || !nodes.IsSequence()) {
    error = Fail("nodes must be a list");
    return out;
  }
  // Needed before the loop to date the nodes backwards. With the demo's 12 nodes the first is 10 *
  // 12 + 60 = 180 minutes old and the last 70.
  const long node_count = static_cast<long>(nodes.size());
  long index = 0;
  for (const YAML::Node& n : nodes) {
    if (!n.IsMap()) {
      error = Fail("each node must be a map" + Where(n));
      return out;
    }
    if (!CheckKeys(n,
                   {"id", "parent", "name", "address", "port", "realm", "online", "applicant",
                    "contract", "create_at", "communicate_at"},
                   "node \"" + Text(n, "id") + "\"", &error)) {
      return out;
    }
    SeedNode sn;
    pb::CascadingNode& node = sn.node;
    node.set_id(Text(n, "id"));
    node.set_parent_node_id(Text(n, "parent"));
    node.set_contract_id(Text(n, "contract"));
    pb::CascadingNodeMeta* meta = node.mutable_meta();
    meta->set_name(Text(n, "name"));
    meta->set_address(Text(n, "address"));
    meta->set_port(Text(n, "port"));
    meta->set_realm(Text(n, "realm"));
    node.set_online_status(n["online"] ? n["online"].as<bool>() : true);
    // The key is inverted: a node is a member unless it says applicant: true.
    sn.in_tree = !(n["applicant"] && n["applicant"].as<bool>());
    // Earlier nodes of the file are older, so that the demo reads like a history.
    *node.mutable_create_at() = minutes_ago(10 * (node_count - index) + 60);
    *node.mutable_communicate_at() = minutes_ago(node.online_status() ? 0 : 90);
    // The defaults are already in place, so a time given in the seed replaces them and an absent
    // one leaves them.
    if (!ReadTime(n, "create_at", node.mutable_create_at(), &error) ||
        !ReadTime(n, "communicate_at", node.mutable_communicate_at(), &error)) {
      return out;
    }
    seed.nodes.push_back(std::move(sn));
    ++index;
  }

  const YAML::Node contracts = root["contracts"];
  // Unlike nodes, contracts may be left out or null; the count is then 0 and the loop below
  // doesn't run.
  if (contracts && !contracts.IsNull() && !contracts.IsSequence()) {
    error = Fail("contracts must be a list");
    return out;
  }
  const long contract_count = contracts ? static_cast<long>(contracts.size()) : 0;
  index = 0;
  for (const YAML::Node& c : contracts) {
    if (!c.IsMap()) {
      error = Fail("each contract must be a map" + Where(c));
      return out;
    }
    if (!CheckKeys(
            c,
            {"id", "type", "status", "source", "target", "audit", "apply_message", "accept_message",
             "reject_message", "create_at", "approved_at", "confirm_at", "finish_at"},
            "contract \"" + Text(c, "id") + "\"", &error)) {
      return out;
    }
    pb::NodeContract contract;
    contract.set_id(Text(c, "id"));
    contract.set_source_node_id(Text(c, "source"));
    contract.set_target_node_id(Text(c, "target"));
    if (const YAML::Node audit = c["audit"]; audit && !audit.IsNull()) {
      if (!audit.IsSequence()) {
        error = Fail("audit of contract \"" + contract.id() + "\" must be a list");
        return out;
      }
      for (const YAML::Node& a : audit) contract.add_audit_node_ids(a.as<std::string>());
    }
    // Plain enums are filled first because ReadEnum writes through a pointer to the enum, and the
    // message fields are changed through setters.
    pb::ContractType type{};
    pb::ContractStatus status{};
    if (!ReadEnum(c, "type", &pb::ContractType_Parse, &pb::ContractType_IsValid, &type, &error) ||
        !ReadEnum(c, "status", &pb::ContractStatus_Parse, &pb::ContractStatus_IsValid, &status,
                  &error)) {
      return out;
    }
    contract.set_contract_type(type);
    // Default ages step by 7 minutes: the first of the demo's seven contracts is 7 * 7 + 5 = 54
    // minutes old, the last 12, so all are younger than its nodes.
    contract.set_contract_status(status);
    contract.set_apply_message(Text(c, "apply_message"));
    contract.set_accept_message(Text(c, "accept_message"));
    contract.set_reject_message(Text(c, "reject_message"));
    *contract.mutable_create_at() = minutes_ago(7 * (contract_count - index) + 5);
    if (!ReadTime(c, "create_at", contract.mutable_create_at(), &error) ||
        !ReadTime(c, "approved_at", contract.mutable_approved_at(), &error) ||
        !ReadTime(c, "confirm_at", contract.mutable_confirm_at(), &error) ||
        !ReadTime(c, "finish_at", contract.mutable_finish_at(), &error)) {
      return out;
    }
    seed.contracts.push_back(std::move(contract));
    ++index;
  }
  error = Validate(&seed);
  return out;
}

// Rebuilds a JSON value as YAML nodes, recursively. Booleans and numbers become text, as they
// would be in a YAML file, so FromYaml converts them the same way for both formats.
YAML::Node JsonToYaml(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [key, value] : v.get_object()) map[std::string(key)] = JsonToYaml(value);
      return map;
    }
    case boost::json::kind::array: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& item : v.get_array()) seq.push_back(JsonToYaml(item));
      return seq;
    }
    case boost::json::kind::string:
      return YAML::Node(std::string(v.get_string()));
    case boost::json::kind::bool_:
      return YAML::Node(v.get_bool() ? "true" : "false");
    case boost::json::kind::null:
      return YAML::Node(YAML::NodeType::Null);
    default:
      return YAML::Node(boost::json::serialize(v));
  }
}

}  // namespace

// Syntax errors and failed conversions both arrive as exceptions and leave as "seed: ..." errors.
// Empty text loads as null and is refused as not being a map.
errors::Result<Seed> ParseSeedYaml(std::string_view text) {
  try {
    return FromYaml(YAML::Load(std::string(text)));
  } catch (const std::exception& e) {
    return {{}, Fail(e.what())};
  }
}

// Malformed JSON is reported through the error code; the try block is for conversions that fail
// later in FromYaml.
errors::Result<Seed> ParseSeedJson(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return {{}, Fail("not valid JSON: " + ec.message())};
  try {
    return FromYaml(JsonToYaml(v));
  } catch (const std::exception& e) {
    return {{}, Fail(e.what())};
  }
}

errors::Result<Seed> LoadSeedFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Fail("can not read " + path.string())};
  std::stringstream text;
  text << in.rdbuf();
  errors::Result<Seed> seed =
      path.extension() == ".json" ? ParseSeedJson(text.str()) : ParseSeedYaml(text.str());
  // Puts the path in front, giving "<path>: seed: ...", since the parse functions see only the
  // text.
  if (seed.error) seed.error = errors::Error::New(path.string() + ": " + seed.error.Text());
  return seed;
}

Seed DemoSeed() {
  // The demo text is part of the program; a fault in it is a programming error caught by the tests.
  return ParseSeedYaml(kDemoSeed).value;
}

// The view refers to a string literal and stays valid for the whole run.
std::string_view DemoSeedYaml() { return kDemoSeed; }

}  // namespace qel::cascading_dev
