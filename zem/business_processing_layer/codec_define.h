// Definitions of the named codecs of market_codecs.h: each a thin call of the engine with its
// table. Included only by the files that hold the tables.
#pragma once

#include "market_codecs.h"

// clang-format off
#define ZEM_FIXED_CODEC(name)                                                                       \
    ZEM_CODEC_PROCESS(name) {                                                                       \
        return codec_fixed_process(name##_layout, untrimmed, trimmed, op, out, logger);             \
    }                                                                                               \
    ZEM_CODEC_UNTRIM(name) {                                                                        \
        return codec_fixed_untrim(name##_layout, untrimmed, trimmed, logger);                       \
    }                                                                                               \
    constexpr codec_entry name##_codec{#name "_process", name##_process, &name##_layout, nullptr}

// Defines only the trim function and adds nothing to the codec_entry made by ZEM_FIXED_CODEC. Like
// that macro, it needs name##_layout declared first.
#define ZEM_FIXED_CODEC_TRIM(name)                                                                  \
    ZEM_CODEC_TRIM(name) {                                                                          \
        return codec_fixed_trim(name##_layout, untrimmed, trimmed, logger);                         \
    }

// Defines a process function but no untrim one. The layout goes in the entry's last slot and fixed
// stays null, so codec_market_table_check rejects such a codec in a book-type row. The entry name
// is the stringized name plus "_process": ZEM_HEADER_CODEC(foo) gives "foo_process".
#define ZEM_HEADER_CODEC(name)                                                                      \
    ZEM_CODEC_PROCESS(name) {                                                                       \
        return codec_header_process(name##_layout, untrimmed, trimmed, op, out, logger);            \
    }                                                                                               \
    constexpr codec_entry name##_codec{#name "_process", name##_process, nullptr, &name##_layout}
// clang-format on
