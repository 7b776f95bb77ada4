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

typedef struct zel_cli_json_api {
  /* Calls row once per object of a JSON array with the members keys[0..count)
   * (count at most 8); 0, or -1 when the text is not a JSON array. */
  int (*each_object)(const char *json, size_t size, const char *const *keys, size_t count, zel_cli_json_row row,
                     void *ctx);
  /* The string at root.<outer>.<inner> of a JSON object, each the first member
   * of that name, through found(ctx, value, size); 0, or -1 when there is none. */
  int (*string_at)(const char *json, size_t size, const char *outer, const char *inner,
                   void (*found)(void *ctx, const char *value, size_t size), void *ctx);
} zel_cli_json_api;

/* The module's one entry point. */
ZEL_CLI_JSON_API const zel_cli_json_api *zel_cli_json_reader(void);

#ifdef __cplusplus
}
#endif

#endif
