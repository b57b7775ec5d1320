// Date and time stamps: the packed DosStamp of message headers, the FTS-0001
// date text of *.MSG files, and the local clock.
#pragma once

#include <cstddef>
#include <ctime>

#include "pelwix/pelwix.h"

// Size of the text buffers below: 19 characters and a NUL.
constexpr size_t FTSC_DATE_SIZE = 20;

// Field access for the packed stamp.
inline unsigned stamp_day(const DosStamp& ds) { return ds.wDate & 31u; }
inline unsigned stamp_month(const DosStamp& ds) { return (ds.wDate >> 5) & 15u; }
inline unsigned stamp_year_field(const DosStamp& ds) { return (ds.wDate >> 9) & 127u; }  // years since 1980
inline unsigned stamp_hours(const DosStamp& ds) { return (ds.wTime >> 11) & 31u; }
inline unsigned stamp_minutes(const DosStamp& ds) { return (ds.wTime >> 5) & 63u; }
inline unsigned stamp_seconds_field(const DosStamp& ds) { return ds.wTime & 31u; }  // seconds / 2

// Builds a stamp from its fields, each cut to its width.
DosStamp make_stamp(unsigned day, unsigned month, unsigned year_field, unsigned hours,
                    unsigned minutes, unsigned seconds_field);

// Parses a date text of a message file ("05 Mar 94  21:30:07", "Tue  5 Mar 94 21:30",
// "3/5/94 21:30:07" ...) into `stamp`; the stamp is always set. Text that fits
// none of the accepted forms gives the default stamp. An empty text receives the
// current local time as "dd Mon yy hh:mm:ss" (the buffer must hold
// FTSC_DATE_SIZE bytes), while the stamp still gets the default.
void parse_ftsc_date(char* text, DosStamp& stamp);

// Copies `stored` into `out` when it looks plausible (day set, year 1987-2030,
// hours <= 23, minutes <= 59); otherwise parses `text` into `out`.
void pick_stamp(DosStamp& out, const DosStamp& stored, char* text);

// Writes "dd Mon yy  hh:mm:ss" (19 characters and a NUL) into `out`.
void format_ftsc_date(const DosStamp& ds, char out[FTSC_DATE_SIZE]);

// 1 January 1980, 00:00:00.
void default_stamp(DosStamp& ds);
// The current local time.
void stamp_now(DosStamp& ds);
// Years before 1980 become 1980.
void tm_to_stamp(const struct tm& tm, DosStamp& ds);
// Fills date, time and the daylight-saving flag of the local clock; leaves the
// weekday and day-of-year fields alone. Returns `tm`.
struct tm* stamp_to_tm(const DosStamp& ds, struct tm* tm);
// "dd Mon yyy hh:mm:ss" with the year counted from 1900 (94, 100 ...); the empty
// text for a stamp in 1980. `out` must hold FTSC_DATE_SIZE bytes.
char* format_stamp(const DosStamp& ds, char* out);
