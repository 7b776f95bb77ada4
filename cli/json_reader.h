/*
 * The front end's JSON reader behind a plain C interface. zel loads it as a
 * module on first use, so that the commands that read no JSON do not load
 * the JSON parser and the C++ runtime it needs; nothing but C types crosses
 * it, and no exception.
 */
#ifndef ZEL_CLI_JSON_READER_H
#define ZEL_CLI_JSON_READER_H

#include <stddef.h>

#if defined(__GNUC__)
#define ZEL_CLI_JSON_API __attribute__((visibility("default")))
#else
#define ZEL_CLI_JSON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One object: values[i] and sizes[i] are member keys[i] of it, its string,
 * or "true" for the value true; values[i] is null for anything else. */
typedef void (*zel_cli_json_row)(void *ctx, const char *const *values, const size_t *sizes);

/* What a package.json says of the Node.js version. Each text is a string
 * member as bytes and size, null when there is none (or it is no string). */
typedef struct zel_cli_package_node {
  /* devEngines.runtime: the entry whose "name" is "node" (the lone object, or
   * the first such object of the array), its "version" and its "onFail". */
  int runtime_found;
  int runtime_last; /* it is the lone object or the array's last element */
  const char *runtime_version;
  size_t runtime_version_size;
  const char *runtime_on_fail;
  size_t runtime_on_fail_size;
  const char *volta_node; /* volta.node */
  size_t volta_node_size;
  const char *engines_node; /* engines.node */
  size_t engines_node_size;
} zel_cli_package_node;

typedef struct zel_cli_json_api {
  /* Calls row once per object of a JSON array with the members keys[0..count)
   * (count at most 8); 0, or -1 when the text is not a JSON array. */
  int (*each_object)(const char *json, size_t size, const char *const *keys, size_t count, zel_cli_json_row row,
                     void *ctx);
  /* The members of a package.json that name a Node.js version, each the first
   * member of its name, through found(ctx, node), whose texts live until it
   * returns; 0, or -1 when the text is not a JSON object. */
  int (*package_node)(const char *json, size_t size, void (*found)(void *ctx, const zel_cli_package_node *node),
                      void *ctx);
} zel_cli_json_api;

/* The module's one entry point. */
ZEL_CLI_JSON_API const zel_cli_json_api *zel_cli_json_reader(void);

#ifdef __cplusplus
}
#endif

#endif
