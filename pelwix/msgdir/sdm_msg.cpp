// The *.MSG driver, message side: opening message files, reading them with
// their kludge lines split off as control information, writing, deleting.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pelwix/ctrl_info.h"
#include "pelwix/ctrl_text.h"
#include "pelwix/msgdir/sdm_driver.h"
#include "pelwix/sys_file.h"

namespace {

constexpr uint32_t UNKNOWN = 0xFFFFFFFFu;
constexpr uint32_t MAX_TRANSFER = 0xFFFF;  // one read or write moves less than 64 KiB
// Control information is taken from at most this many body bytes when the
// caller's first read gives no larger buffer.
constexpr uint32_t CTRL_PROBE = 512;
// The first read of a file whose size is not known yet takes this much.
constexpr uint32_t HEAD_GUESS = 4096;
// New message numbers taken by another process meanwhile are skipped this often.
constexpr int CREATE_ATTEMPTS = 8;

SdmMsg* sdm_msg(MsgHandle* msg) { return static_cast<SdmMsg*>(msg); }

// Handle check, and the open mode must allow reading (ERR_ACCESS).
bool readable(MsgHandle* msg) {
    if (bad_msg_handle(msg)) return false;
    MsgOpenMode mode = sdm_msg(msg)->wMode;
    if (mode == OPEN_READ || mode == OPEN_RW) return true;
    last_error = ERR_ACCESS;
    return false;
}

void drop_head(SdmMsg* m) {
    if (m->fHeadRead) {
        std::free(m->pHead);
    } else if (m->pHead) {
        mem_free(m->pHead);
    }
    m->fHeadRead = false;
    m->pHead = nullptr;
    m->cbHead = 0;
    m->cbHeadWant = 0;
    m->fHeadTried = false;
    m->foFile = -1;
}

// Reads `count` bytes at file offset `pos` into `buf`, from the head block
// when it holds them. Returns the bytes placed, or -1.
int32_t read_at(SdmMsg* m, uint64_t pos, uint8_t* buf, uint32_t count) {
    if (!m->fHeadTried) {
        m->fHeadTried = true;
        uint32_t want = m->dwMsgLen != UNKNOWN ? MSG_FILE_HEADER_SIZE + m->dwMsgLen : HEAD_GUESS;
        want = std::min(want, MAX_TRANSFER);
        m->pHead = want ? static_cast<uint8_t*>(mem_alloc(uint16_t(want))) : nullptr;
        if (m->pHead) {
            int got = (m->foFile == 0 || sys_seek(m->fd, 0, SEEK_SET) == 0)
                          ? raw_read(m->fd, m->pHead, uint16_t(want))
                          : -1;
            if (got < 0) {
                drop_head(m);
                return -1;
            }
            m->cbHead = uint16_t(got);
            m->cbHeadWant = uint16_t(want);
            m->foFile = got;
        }
    }
    uint32_t placed = 0;
    if (m->pHead) {
        if (pos < m->cbHead) {
            placed = std::min<uint32_t>(count, uint32_t(m->cbHead - pos));
            std::memcpy(buf, m->pHead + pos, placed);
        }
        // A head shorter than asked for ends at the end of the file.
        if (placed == count || m->cbHead < m->cbHeadWant || m->fHeadRead) return int32_t(placed);
        pos += placed;
    }
    if (m->foFile != int64_t(pos) && sys_seek(m->fd, int64_t(pos), SEEK_SET) != int64_t(pos)) {
        m->foFile = -1;
        return -1;
    }
    int got = raw_read(m->fd, buf + placed, uint16_t(count - placed));
    if (got < 0) {
        m->foFile = -1;
        return -1;
    }
    m->foFile = int64_t(pos) + got;
    return int32_t(placed + uint32_t(got));
}

bool seek_to(SdmMsg* m, int64_t pos) {
    m->foFile = -1;
    return sys_seek(m->fd, pos, SEEK_SET) == pos;
}

bool write_all(int fd, const uint8_t* data, uint32_t len) {
    while (len > 0) {
        uint16_t chunk = uint16_t(std::min(len, MAX_TRANSFER));
        if (raw_write(fd, data, chunk) != chunk) return false;
        data += chunk;
        len -= chunk;
    }
    return true;
}

void write_line_to_fd(void* ctx, const char* line, size_t len) {
    // Short writes of these lines are not reported.
    raw_write(*static_cast<int*>(ctx), line, uint16_t(len));
}

// Opens the file of message `msgno` for `mode`; -1 when it cannot be opened.
// A new number (`fresh`) is created in lower case and never replaces a file
// that another process created meanwhile.
int open_file(AreaHandle* area, MsgOpenMode mode, uint16_t msgno, bool fresh) {
    const SdmData* sd = sdm_data(area);
    switch (mode) {
        case OPEN_CREATE: {
            const unsigned rw = SYS_READ | SYS_WRITE;
            if (!fresh) {
                int fd = sdm_open_existing(sd, msgno, rw | SYS_TRUNCATE);
                if (fd >= 0) return fd;
            }
            char name[SDM_NAME_SIZE];
            sdm_file_name(sd, msgno, 0, name);
            return sys_open(name, rw | SYS_CREATE | SYS_TRUNCATE | (fresh ? SYS_EXCL : 0u));
        }
        case OPEN_READ:
            return sdm_open_existing(sd, msgno, SYS_READ);
        case OPEN_WRITE:
            return sdm_open_existing(sd, msgno, SYS_WRITE);
        case OPEN_RW:
            break;
    }
    return sdm_open_existing(sd, msgno, SYS_READ | SYS_WRITE);
}

// Picks the number for a new message and creates its file. -1 on failure
// (last_error set).
int create_new(AreaHandle* area, uint16_t* msgno) {
    SdmData* sd = sdm_data(area);
    bool collided = false;
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        // Another process has added messages: learn its numbers first.
        if (collided ||
            (area->dwHighMsg < 0xFFFF && sdm_file_present(sd, uint16_t(area->dwHighMsg + 1)))) {
            if (!sdm_scan_directory(area)) return -1;
        }
        if (area->dwHighMsg >= 0xFFFF) {  // no 16-bit number left: no OS reason
            errno = 0;
            break;
        }
        area->dwHighMsg += 1;
        // Number 1 of an echo area belongs to the high-water message.
        if (area->fEcho && area->dwHighMsg == 1) area->dwHighMsg = 2;
        *msgno = uint16_t(area->dwHighMsg);
        int fd = open_file(area, OPEN_CREATE, *msgno, true);
        if (fd >= 0) return fd;
        int reason = errno;
        collided = sdm_file_present(sd, *msgno);
        errno = reason;
        if (!collided) break;  // not taken: it cannot be created
    }
    set_os_failure(errno, ERR_BAD_FILE);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open and close.

namespace {

// A handle on the open file `fd` (owned from here on); null without memory.
SdmMsg* new_handle(AreaHandle* area, MsgOpenMode mode, int fd) {
    SdmData* sd = sdm_data(area);
    void* block = mem_alloc(sizeof(SdmMsg));
    if (!block) {
        if (fd >= 0) sys_close(fd);
        last_error = ERR_NO_MEMORY;
        return nullptr;
    }
    SdmMsg* m = new (block) SdmMsg{};
    m->dwCurPos = 0;
    m->dwMsgLen = mode == OPEN_CREATE ? 0 : UNKNOWN;
    m->pArea = area;
    m->id = MSG_HANDLE_ID;
    m->pCtrl = nullptr;
    m->dwCtrlLen = UNKNOWN;
    m->cbAddrKludges = 0;
    m->fd = fd;
    m->wMode = mode;
    m->foFile = 0;
    last_error = ERR_NONE;
    sd->cOpenMsgs += 1;
    return m;
}

}  // namespace

MsgHandle* sdm_open_msg(AreaHandle* area, MsgOpenMode mode, uint32_t msgno) {
    if (bad_area_handle(area)) return nullptr;
    SdmData* sd = sdm_data(area);
    if (sd->fReadOnly && mode != OPEN_READ) {
        last_error = ERR_ACCESS;
        return nullptr;
    }
    // A file opened to be written may be one read ahead.
    if (mode != OPEN_READ) sdm_stop_read_ahead(sd);
    const uint16_t cur = uint16_t(area->dwCurMsg);

    uint32_t n = msgno;
    if (msgno == MSG_CURRENT) {
        n = area->dwCurMsg;
    } else if (msgno == MSG_PREV || msgno == MSG_NEXT) {
        const uint16_t found = msgno == MSG_PREV ? sdm_table_prev(area, cur) : sdm_table_next(area, cur);
        if (found == 0) {
            last_error = ERR_NOT_FOUND;
            return nullptr;
        }
        n = area->dwCurMsg = found;
    } else if (mode != OPEN_CREATE && !sdm_table_has(area, msgno)) {
        last_error = ERR_NOT_FOUND;
        return nullptr;
    }

    int fd;
    if (mode == OPEN_CREATE && n == 0) {
        uint16_t fresh = 0;
        fd = create_new(area, &fresh);
        if (fd < 0) return nullptr;
        n = fresh;
    } else {
        // File names and table entries hold 16-bit numbers.
        if (n == 0 || n > 0xFFFF) {
            last_error = mode == OPEN_CREATE ? ERR_BAD_ARG : ERR_NOT_FOUND;
            return nullptr;
        }
        uint8_t* data = nullptr;
        size_t length = 0;
        if (mode == OPEN_READ && sdm_read_ahead_take(area, uint16_t(n), &data, &length)) {
            area->dwCurMsg = n;
            SdmMsg* m = new_handle(area, mode, -1);
            if (!m) {
                std::free(data);
                return nullptr;
            }
            // The whole file, as the first read of an open file would take it.
            m->dwMsgLen = length < MSG_FILE_HEADER_SIZE ? 0 : uint32_t(length - MSG_FILE_HEADER_SIZE);
            m->fHeadTried = true;
            m->fHeadRead = true;
            m->pHead = data;
            m->cbHead = uint16_t(length);
            m->cbHeadWant = uint16_t(std::min<uint32_t>(MSG_FILE_HEADER_SIZE + m->dwMsgLen, MAX_TRANSFER));
            m->foFile = -1;
            return m;
        }
        fd = open_file(area, mode, uint16_t(n), false);
        if (fd < 0) {
            set_os_failure(errno, mode == OPEN_CREATE ? ERR_BAD_FILE : ERR_NOT_FOUND);
            return nullptr;
        }
    }
    area->dwCurMsg = n;

    if (mode == OPEN_CREATE) sdm_table_insert(area, uint16_t(n));
    return new_handle(area, mode, fd);
}

MsgHandle* sdm_open_msg_into(AreaHandle* area, int fd) {
    if (bad_area_handle(area)) {
        sys_close(fd);
        return nullptr;
    }
    return new_handle(area, OPEN_CREATE, fd);
}

int16_t sdm_close_msg(MsgHandle* msg) {
    if (bad_msg_handle(msg)) return -1;
    SdmMsg* m = sdm_msg(msg);
    SdmData* sd = sdm_data(m->pArea);
    if (sd->cOpenMsgs) sd->cOpenMsgs -= 1;
    if (m->pCtrl) mem_free(m->pCtrl);
    drop_head(m);
    if (m->fd >= 0) sys_close(m->fd);
    m->id = 0;
    mem_free(m);
    last_error = ERR_NONE;
    return 0;
}

// ---------------------------------------------------------------------------
// Reading.

int32_t sdm_read_msg(MsgHandle* msg, MsgHeader* hdr, uint32_t offset, uint32_t wanted,
                     uint8_t* text, uint32_t ctrl_size, uint8_t* ctrl) {
    if (!readable(msg)) return -1;
    SdmMsg* m = sdm_msg(msg);
    if (ctrl_size == 0 || !ctrl) ctrl = nullptr;
    if (wanted == 0 || !text) {
        text = nullptr;
        wanted = 0;
    }

    if (hdr) {
        uint8_t raw[MSG_FILE_HEADER_SIZE];
        if (read_at(m, 0, raw, sizeof raw) != int32_t(sizeof raw)) {
            last_error = ERR_BAD_FILE;
            return -1;
        }
        MsgFileHeader stored;
        decode_stored(raw, stored);
        stored_to_header(stored, *hdr, api_init.wDefZone);
        blank_controls(hdr->achFrom);
        blank_controls(hdr->achTo);
        blank_controls(hdr->achSubject);
    }

    // The control information is split off once, from the first read at
    // offset 0; a header-only or small read takes it through a probe buffer.
    const bool need_ctrl = m->pCtrl == nullptr;
    uint8_t* probe = nullptr;
    if (need_ctrl && (!text || wanted < CTRL_PROBE)) {
        probe = static_cast<uint8_t*>(mem_alloc(CTRL_PROBE + 1));
        if (!probe) {
            last_error = ERR_NO_MEMORY;
            return -1;
        }
        probe[CTRL_PROBE] = 0;
        text = probe;
        wanted = CTRL_PROBE;
    }

    int32_t result = 0;
    if (text) {
        uint32_t count = std::min(wanted, MAX_TRANSFER);
        m->dwCurPos = offset;
        int32_t got =
            read_at(m, uint64_t(MSG_FILE_HEADER_SIZE) + m->dwKludgeLen + offset, text, count);
        if (got < 0) {
            if (probe) mem_free(probe);
            last_error = ERR_BAD_FILE;
            return -1;
        }
        result = got;
        if (got > 0 && !probe) m->dwCurPos += uint32_t(got);
        // An empty body has empty control information: it is read all the same.
        if (need_ctrl && got >= 0 && offset == 0) {
            const char* body = reinterpret_cast<const char*>(text);
            const char* body_text = body;
            if (char* packed = extract_ctrl(body, size_t(got), &body_text, nullptr)) {
                m->pCtrl = packed;
                m->dwCtrlLen = uint32_t(std::strlen(packed)) + 1;
                m->dwKludgeLen = uint32_t(body_text - body);
                std::memmove(text, text + m->dwKludgeLen, size_t(got) - m->dwKludgeLen);
                result = got - int32_t(m->dwKludgeLen);
            }
        }
    }

    if (hdr && m->pCtrl) apply_addr_kludges(m->pCtrl, hdr->naOrig, hdr->naDest);
    if (ctrl && m->pCtrl) {
        // Cut to the buffer's size; a cut copy has no NUL.
        size_t n = std::min<size_t>({std::strlen(m->pCtrl) + 1, ctrl_size, MAX_TRANSFER});
        std::memcpy(ctrl, m->pCtrl, n);
    } else if (ctrl) {
        ctrl[0] = 0;  // no control information: the empty string
    }
    if (probe) {
        mem_free(probe);
        result = 0;
    }
    last_error = ERR_NONE;
    return result;
}

// The packed form's length with its NUL; 0 for a message without kludge
// lines, as a Korvel message without control information has.
uint32_t sdm_get_ctrl_len(MsgHandle* msg) {
    if (!readable(msg)) return UNKNOWN;
    SdmMsg* m = sdm_msg(msg);
    if (m->dwCtrlLen == UNKNOWN && sdm_read_msg(msg, nullptr, 0, 0, nullptr, 0, nullptr) < 0)
        return UNKNOWN;
    last_error = ERR_NONE;
    if (m->dwCtrlLen == UNKNOWN || m->dwCtrlLen <= 1) return 0;  // none found (or no memory to keep it)
    return m->dwCtrlLen;
}

uint32_t sdm_get_text_len(MsgHandle* msg) {
    if (!readable(msg)) return UNKNOWN;
    SdmMsg* m = sdm_msg(msg);
    if (m->dwMsgLen == UNKNOWN) {
        int64_t size = sys_file_size(m->fd);
        m->dwMsgLen = size < int64_t(MSG_FILE_HEADER_SIZE)
                          ? 0
                          : uint32_t(std::min<int64_t>(size - int64_t(MSG_FILE_HEADER_SIZE), UNKNOWN - 1));
    }
    if (m->dwCtrlLen == UNKNOWN && sdm_read_msg(msg, nullptr, 0, 0, nullptr, 0, nullptr) < 0)
        return UNKNOWN;
    last_error = ERR_NONE;
    return m->dwMsgLen > m->dwKludgeLen ? m->dwMsgLen - m->dwKludgeLen : 0;
}

int16_t sdm_set_cur_pos(MsgHandle* msg, uint32_t pos) {
    if (!readable(msg)) return -1;
    sdm_msg(msg)->dwCurPos = pos;
    last_error = ERR_NONE;
    return 0;
}

uint32_t sdm_get_cur_pos(MsgHandle* msg) {
    if (!readable(msg)) return UNKNOWN;
    last_error = ERR_NONE;
    return sdm_msg(msg)->dwCurPos;
}

// ---------------------------------------------------------------------------
// Writing and deleting.

uint16_t write_addr_kludges(const MsgHeader& hdr, LineWriter writer, void* ctx, const char* ctrl) {
    if (!ctrl) ctrl = "";
    char line[64];
    uint16_t total = 0;
    auto put = [&](int len) {
        writer(ctx, line, size_t(len));
        total = uint16_t(total + len);
    };
    const uint16_t zone = api_init.wDefZone;
    if ((hdr.naDest.wZone != zone || hdr.naOrig.wZone != zone) && !find_text_nocase(ctrl, "\x01INTL"))
        put(std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r", hdr.naDest.wZone,
                          hdr.naDest.wNet, hdr.naDest.wNode, hdr.naOrig.wZone, hdr.naOrig.wNet,
                          hdr.naOrig.wNode));
    if (hdr.naOrig.wPoint != 0 && !std::strstr(ctrl, "\x01" "FMPT"))
        put(std::snprintf(line, sizeof line, "\x01" "FMPT %u\r", hdr.naOrig.wPoint));
    if (hdr.naDest.wPoint != 0 && !std::strstr(ctrl, "\x01TOPT"))
        put(std::snprintf(line, sizeof line, "\x01TOPT %u\r", hdr.naDest.wPoint));
    return total;
}

int16_t sdm_write_msg(MsgHandle* msg, uint16_t append, const MsgHeader* hdr, const uint8_t* text,
                      uint32_t text_len, uint32_t total_len, uint32_t ctrl_len,
                      const uint8_t* ctrl) {
    if (ctrl_len == 0 || !ctrl) ctrl = nullptr;
    if (bad_msg_handle(msg)) return -1;
    SdmMsg* m = sdm_msg(msg);
    if (m->wMode == OPEN_READ) {
        last_error = ERR_ACCESS;  // the file is not open for writing
        return -1;
    }
    sdm_stop_read_ahead(sdm_data(m->pArea));
    if (text_len == 0) text = nullptr;
    // The first write announces the body's length; text beyond it (also
    // appended later) is refused before anything is written, as a Korvel
    // frame refuses text beyond its room.
    const uint32_t total = m->fWritten ? m->dwTotal : total_len;
    const uint32_t used = append ? m->cbWritten : 0;
    if (text && (used > total || text_len > total - used)) {
        last_error = ERR_BAD_ARG;
        return -1;
    }
    drop_head(m);
    const int64_t after_kludges = int64_t(MSG_FILE_HEADER_SIZE) + m->cbAddrKludges;

    if (!seek_to(m, 0)) {
        last_error = ERR_NO_DISK;
        return -1;
    }
    if (hdr) {
        MsgFileHeader stored;
        header_to_stored(*hdr, stored);
        uint8_t raw[MSG_FILE_HEADER_SIZE];
        encode_stored(stored, raw);
        if (!write_all(m->fd, raw, sizeof raw)) {
            last_error = ERR_NO_DISK;
            return -1;
        }
        if (!append && int32_t(m->dwCtrlLen) <= 0 && m->cbAddrKludges == 0)
            m->cbAddrKludges = write_addr_kludges(*hdr, write_line_to_fd, &m->fd, "");
    } else if ((!append || ctrl) && !seek_to(m, after_kludges)) {
        last_error = ERR_NO_DISK;
        return -1;
    }

    if (ctrl) {
        // The caller's control information may lack its NUL within ctrl_len.
        size_t len = std::min<size_t>(ctrl_len, MAX_TRANSFER - 1);
        const char* packed = reinterpret_cast<const char*>(ctrl);
        char* bounded = nullptr;
        if (!std::memchr(ctrl, 0, len)) {
            bounded = static_cast<char*>(mem_alloc(uint16_t(len + 1)));
            if (bounded) {
                std::memcpy(bounded, ctrl, len);
                bounded[len] = '\0';
            }
            packed = bounded;
        }
        char* lines = packed ? ctrl_to_lines(packed) : nullptr;
        if (bounded) mem_free(bounded);
        if (lines) {
            bool ok = write_all(m->fd, reinterpret_cast<const uint8_t*>(lines), uint32_t(std::strlen(lines)));
            mem_free(lines);
            if (!ok) {
                last_error = ERR_NO_DISK;
                return -1;
            }
        }
    }
    if (append && sys_seek(m->fd, 0, SEEK_END) < 0) {
        last_error = ERR_NO_DISK;
        return -1;
    }
    if (text && !write_all(m->fd, text, text_len)) {
        last_error = ERR_NO_DISK;
        return -1;
    }
    if (!m->fWritten) m->dwTotal = total_len;
    m->fWritten = true;
    if (text) m->cbWritten = used + text_len;
    last_error = ERR_NONE;
    return 0;
}
