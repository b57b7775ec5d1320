// Building the message that `post` writes: header lines and body from the
// input, options from the command line, in the forms the library stores.
#pragma once

#include <cstdint>
#include <string>

#include "pelwix/pelwix.h"
#include "tools/pelwix/commands.h"

// Largest body the toolbox writes, final NUL included: the filter does not
// search longer ones.
constexpr size_t MAX_BODY = 65000;

struct PostMessage {
    MsgHeader hdr;
    std::string ctrl;  // packed control information, with its final NUL
    std::string text;  // body with CR line ends, with its final NUL
};

// Why a message cannot be built: where the wrong value came from ("option -f",
// "standard input") and a one-line reason.
struct PostError {
    std::string source;
    std::string reason;
};

// Builds the message from the options and the whole standard input. On
// failure returns false with the source and reason in `error`.
bool build_post_message(const PostOptions& opts, const std::string& input, uint16_t default_zone,
                        const struct tm& now, PostMessage& out, PostError& error);
