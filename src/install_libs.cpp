// Loading the archive libraries, and the owners of their handles.
#include "install_libs.hpp"

#include "lazy_library.hpp"
#include "raii.hpp"

namespace zel {

// Binds four archive libraries at run time, each into a table of function pointers that callers
// use in place of linked calls. Each loader gives load_library_api a soname and a callback that
// pairs table fields with exported names. Those names are plain strings, so the compiler cannot
// notice one that belongs to another field. The deleters at the end call the loaders again and use
// the result without a null check, so they rely on the earlier load.
const zip_api *load_zip() noexcept {
  return load_library_api<zip_api>("libzip.so.4", [](zip_api &api, symbol_binder &take) {
    take(api.source_filep_create, "zip_source_filep_create");
    take(api.open_from_source, "zip_open_from_source");
    // Needed only when zip_open_from_source fails; on success the archive owns the source.
    take(api.source_free, "zip_source_free");
    take(api.get_num_entries, "zip_get_num_entries");
    take(api.stat_index, "zip_stat_index");
    take(api.file_get_external_attributes, "zip_file_get_external_attributes");
    take(api.fopen_index, "zip_fopen_index");
    take(api.fread, "zip_fread");
    take(api.fclose, "zip_fclose");
    take(api.discard, "zip_discard");
  });
}

const isal_api *load_isal() noexcept {
  return load_library_api<isal_api>("libisal.so.2", [](isal_api &api, symbol_binder &take) {
    take(api.inflate_init, "isal_inflate_init");
    take(api.inflate_reset, "isal_inflate_reset");
    take(api.inflate, "isal_inflate");
    take(api.crc32_gzip_refl, "crc32_gzip_refl");
  });
}

const lzma_api *load_lzma() noexcept {
  return load_library_api<lzma_api>("liblzma.so.5", [](lzma_api &api, symbol_binder &take) {
    take(api.stream_decoder, "lzma_stream_decoder");
    take(api.code, "lzma_code");
    take(api.end, "lzma_end");
    take(api.memusage, "lzma_memusage");
  });
}

const archive_api *load_archive() noexcept {
  return load_library_api<archive_api>("libarchive.so.13", [](archive_api &api, symbol_binder &take) {
    take(api.read_new, "archive_read_new");
    // No read filter is bound, so the bytes handed to libarchive must already be decompressed tar.
    take(api.read_support_format_tar, "archive_read_support_format_tar");
    take(api.read_open, "archive_read_open");
    take(api.read_next_header, "archive_read_next_header");
    take(api.read_data_block, "archive_read_data_block");
    take(api.read_free, "archive_read_free");
    take(api.set_error, "archive_set_error");
    take(api.entry_pathname, "archive_entry_pathname");
    take(api.entry_pathname_utf8, "archive_entry_pathname_utf8");
    take(api.entry_symlink, "archive_entry_symlink");
    take(api.entry_symlink_utf8, "archive_entry_symlink_utf8");
    take(api.entry_hardlink, "archive_entry_hardlink");
    take(api.entry_filetype, "archive_entry_filetype");
    take(api.entry_perm, "archive_entry_perm");
    // Tells a missing time from a real 0, which is 1 January 1970.
    take(api.entry_mtime_is_set, "archive_entry_mtime_is_set");
    take(api.entry_mtime, "archive_entry_mtime");
    take(api.entry_mtime_nsec, "archive_entry_mtime_nsec");
    take(api.entry_sparse_count, "archive_entry_sparse_count");
  });
}

// A handle exists only once its library has been loaded.
void zip_discarder::operator()(zip_t *z) const noexcept { load_zip()->discard(z); }
void zip_file_closer::operator()(zip_file_t *f) const noexcept { load_zip()->fclose(f); }
// archive_read_free also closes an archive still open, so no separate close is bound.
void archive_read_freer::operator()(archive *a) const noexcept { load_archive()->read_free(a); }

}  // namespace zel
