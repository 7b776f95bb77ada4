/*
 * Turns the callback interface of the JSON reader into C++ values, and writes a release list back
 * as compact JSON. The readers pass a lambda and a context pointer through json_reader(), copy the
 * texts into strings while the callback runs, and look at the status afterwards. An exception in a
 * callback is caught there and noted in the context, because the reader's functions are noexcept.
 */
#include "listings.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>

#include "json_module.hpp"

namespace zel_cli {

namespace {

// Calls each(values, sizes) for every object of a JSON array with the given
// keys' members; false when the text is not an array. An exception thrown by
// `each` is kept and rethrown here, so that none passes through the reader.
template <size_t N, typename Each>
bool for_each_object(std::string_view json, const char *const (&keys)[N], Each each) {
  struct context {
    Each &each;
    std::exception_ptr error;
  } ctx{each, nullptr};
  // Captures nothing, so it converts to the plain function pointer the interface takes; its state
  // comes in through c.
  auto row = [](void *c, const char *const *values, const size_t *sizes) {
    auto *self = static_cast<context *>(c);
    // The reader cannot be stopped early, so the objects after a first exception are passed over.
    if (self->error) return;
    try {
      self->each(values, sizes);
    } catch (...) {
      self->error = std::current_exception();
    }
  };
  int status = json_reader().each_object(json.data(), json.size(), keys, N, row, &ctx);
  // Looked at before the status, which is 0 even when each threw: the reader never saw the
  // exception.
  if (ctx.error) std::rethrow_exception(ctx.error);
  return status == 0;
}

std::string value(const char *const *values, const size_t *sizes, size_t i) {
  return values[i] == nullptr ? std::string() : std::string(values[i], sizes[i]);
}

}  // namespace

std::optional<std::vector<release>> read_releases(std::string_view json) {
  // The order of the keys fixes the indices 0 to 3 used below.
  static const char *const keys[] = {"version", "date", "lts", "npm"};
  std::vector<release> releases;
  bool ok = for_each_object(json, keys, [&](const char *const *v, const size_t *n) {
    releases.push_back({value(v, n, 0), value(v, n, 1), value(v, n, 2), value(v, n, 3)});
  });
  if (!ok) return std::nullopt;
  return releases;
}

std::string write_releases(const std::vector<release> &releases) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  auto string = [&](const std::string &s) { writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  writer.StartArray();
  for (const auto &r : releases) {
    writer.StartObject();
    writer.Key("version");
    string(r.version);
    writer.Key("date");
    string(r.date);
    writer.Key("lts");
    if (r.lts.empty()) writer.Bool(false);
    else string(r.lts);
    if (!r.npm.empty()) {
      writer.Key("npm");
      string(r.npm);
    }
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<package_node> read_package_node(std::string_view json) {
  struct context {
    package_node node;
    bool failed = false;
  } ctx;
  auto found = [](void *c, const zel_cli_package_node *n) {
    auto *self = static_cast<context *>(c);
    auto text = [](const char *value, size_t size) {
      // Keeps a missing member apart from an empty one: "node": "" gives an optional that holds an
      // empty string.
      return value == nullptr ? std::nullopt : std::optional<std::string>(std::in_place, value, size);
    };
    try {
      self->node.runtime_found = n->runtime_found != 0;
      self->node.runtime_last = n->runtime_last != 0;
      self->node.runtime_version = text(n->runtime_version, n->runtime_version_size);
      self->node.runtime_on_fail = text(n->runtime_on_fail, n->runtime_on_fail_size);
      self->node.volta_node = text(n->volta_node, n->volta_node_size);
      self->node.engines_node = text(n->engines_node, n->engines_node_size);
    } catch (...) {
      self->failed = true;
    }
  };
  if (json_reader().package_node(json.data(), json.size(), found, &ctx) != 0 || ctx.failed) return std::nullopt;
  return ctx.node;
}

}  // namespace zel_cli
