// The archive libraries of an installation, loaded the first time an
// installation unpacks something (see lazy_library.hpp): libzip reads ZIP
// central directories, ISA-L inflates and checks CRCs, liblzma decodes xz,
// libarchive reads tar streams. A process that never unpacks loads none of
// them, and one that unpacks no .tar.xz never loads liblzma.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zip.h>

namespace zel {

struct zip_api {
  decltype(&::zip_source_filep_create) source_filep_create;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_discard) discard;
};

struct isal_api {
  decltype(&::isal_inflate_init) inflate_init;
  decltype(&::isal_inflate_reset) inflate_reset;
  decltype(&::isal_inflate) inflate;
  decltype(&::crc32_gzip_refl) crc32_gzip_refl;
};

struct lzma_api {
  decltype(&::lzma_stream_decoder) stream_decoder;
  decltype(&::lzma_code) code;
  decltype(&::lzma_end) end;
  decltype(&::lzma_memusage) memusage;
};

struct archive_api {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_open) read_open;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_set_error) set_error;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_mtime_is_set) entry_mtime_is_set;
  decltype(&::archive_entry_mtime) entry_mtime;
  decltype(&::archive_entry_mtime_nsec) entry_mtime_nsec;
  decltype(&::archive_entry_sparse_count) entry_sparse_count;
};

// Each table once its library is loaded with every symbol; null when it
// cannot be (a later call tries again).
const zip_api *load_zip() noexcept;
const isal_api *load_isal() noexcept;
const lzma_api *load_lzma() noexcept;
const archive_api *load_archive() noexcept;

}  // namespace zel
