// The data the dev backend starts from: a node tree, applicant nodes outside
// it and contracts, read from a YAML or JSON seed file or taken from the
// built-in demo. Loading validates the data so the model can trust it.
//
// Functions are pure; a Seed is a plain value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovra/svc/cascading/cascading.pb.h"
#include "framework/errors/error.h"

namespace qel::cascading_dev {

namespace pb = ::tovra::qel::cascading;

struct SeedNode {
  // id, parent_node_id, meta, contract_id, create_at, communicate_at and
  // online_status; the derived fields (level, is_root, is_current) stay unset.
  pb::CascadingNode node;
  // False for a node that has applied to join but is not part of the tree.
  bool in_tree = true;
};

struct Seed {
  std::string current_node_id;
  // Deepest level a node may join at; the root is level 1.
  int max_level = 5;
  std::vector<SeedNode> nodes;
  std::vector<pb::NodeContract> contracts;
};

// Parses and validates seed text. Every member node but the root has a
// connect-to-parent contract afterwards: one is made (COMPLETED) where the
// text names none.
errors::Result<Seed> ParseSeedYaml(std::string_view text);
errors::Result<Seed> ParseSeedJson(std::string_view text);
// Reads a seed file; ".json" files are JSON, anything else YAML.
errors::Result<Seed> LoadSeedFile(const std::filesystem::path& path);

// The built-in demo: a root, the current node with its parent, children and
// grandchildren, sibling nodes, two applicants and a few trust contracts.
Seed DemoSeed();
// The demo's seed text, a worked example of the seed format.
std::string_view DemoSeedYaml();

}  // namespace qel::cascading_dev
