// The messages a fatal stop prints and logs, one place for each, in the
// order of the README's table. The sysop reads them, and the tests compare
// them byte for byte: a word changed here changes what users see.
#pragma once

namespace messages {

// ---- Options, configuration, paths and the log ---------------------------------

inline constexpr char config_open_failed[] = "Unable to open SQUISH configuration file";
inline constexpr char config_read_failed[] = "READ error SQUISH configuration file";
// A text buffer has text_size = 80 bytes, the last one for the terminator, which leaves 79
// characters. The number is spelt out in these texts, so a new text_size needs them changed too.
inline constexpr char option_too_long[] = "Option value longer than 79 characters - aborted !";
// password_table, outbound_table and own_node_table have table_rows = 100 rows each.
inline constexpr char too_many_passwords[] = "Too many Password entries - aborted !";
inline constexpr char too_many_outbounds[] = "Too many Outbound entries - aborted !";
inline constexpr char too_many_addresses[] = "Too many Address entries - aborted !";
inline constexpr char outbound_path_too_long[] = "Outbound path longer than 79 characters - aborted !";
// Also the stop for a remap line that outgrows log_text. For a point path, a directory of 66
// characters, the backslash and a 12-character name make 79 and fit; a directory of 67 stops the
// run, after its remap line is announced.
inline constexpr char path_too_long[] = "Path longer than 79 characters - aborted !";
inline constexpr char log_open_failed[] = "Unable to open Logfile";
// Fatal in test mode too, where the two paths are compared, so that a test run promises no move
// that a real one refuses.
inline constexpr char point_file_is_boss_file[] = "Point file is its own Bossnode file - aborted !";

// ---- Crash packets ---------------------------------------------------------------

inline constexpr char create_boss_packet_failed[] = "CREATE error - message to Bossnode";
inline constexpr char open_point_packet_to_create[] = "OPEN error existing message from Point";
inline constexpr char open_point_packet_to_append[] = "OPEN error existing point message";
inline constexpr char open_boss_packet_failed[] = "OPEN error of previously created CUT-File";
inline constexpr char boss_packet_too_short[] = "Previously created CUT-File too short - aborted !";
inline constexpr char read_point_packet_failed[] = "READ error existing point message";
inline constexpr char read_boss_packet_failed[] = "READ error of previously created CUT-File";
inline constexpr char seek_password_failed[] = "SEEK error while positioning for password modification";
inline constexpr char seek_append_failed[] = "SEEK error while positioning for appending message";
inline constexpr char write_password_failed[] = "WRITE error while inserting password";
inline constexpr char write_boss_packet_failed[] = "WRITE error - message to Bossnode";
// The step is still open when this delete fails, so the stop puts the boss file back; otherwise
// the same mail would stand in both files.
inline constexpr char delete_point_packet_failed[] = "DELETE error of original Pointmessage";

// ---- Flow files ------------------------------------------------------------------

inline constexpr char open_boss_flow_failed[] = "CREATE or OPEN error - file attach to Bossnode";
// boss_open gives the same false for a missing file it cannot create and an existing one it cannot
// open, hence both words.
inline constexpr char open_point_flow_failed[] = "OPEN error existing file attach from Point";
inline constexpr char read_point_flow_failed[] = "READ error existing file attach from Point";
inline constexpr char write_boss_flow_failed[] = "WRITE error - file attach to Bossnode";
inline constexpr char delete_point_flow_failed[] = "DELETE error of original Point file attach";

// ---- Busy flags and the undo record ------------------------------------------------

inline constexpr char write_record_failed[] = "WRITE error - undo record of Bossnode";
// A step's undo data must be durable before its first change to the boss file: a run killed
// without it would leave the next one nothing to repair by.
inline constexpr char create_flag_failed[] = "CREATE error - busy flag of Bossnode";
inline constexpr char delete_flag_failed[] = "DELETE error of busy flag of Bossnode";
inline constexpr char delete_record_failed[] = "DELETE error of undo record of Bossnode";
// The flags are checked before the point file is deleted, while it can still be kept for another
// run.
inline constexpr char claims_lost[] =
    "Bossnode file or busy flag taken by another program - point file kept - aborted !";
// Unlike claims_lost, the point file is already gone here, so no later run can move it again.
inline constexpr char boss_sent_while_stopped[] =
    "Bossnode file sent by another program while this run was stopped - its point file deleted - aborted !";
// These two name a file between their parts.
inline constexpr char record_unreadable[] = "Undo record ";
// The leading space parts these words from the path put before them.
inline constexpr char record_unreadable_end[] =
    " cannot be read - check the boss files of its zone by hand, then delete it - aborted !";
// A step writes only from keep_length on, so the end is the part to check; up to 16 bytes before
// it are recorded to recognise the file by.
inline constexpr char boss_not_as_left[] = "Bossnode file ";
inline constexpr char boss_not_as_left_end[] =
    " is not as the interrupted run left it - check its end by hand, then delete the undo record and its flags - "
    "aborted !";

inline constexpr char not_plain_file[] = "";
inline constexpr char not_plain_file_end[] =
    " is not a plain file: no flag or record of Ravlo's - remove it by hand - aborted !";
// A failed look must not pass for absence: remap_point_files skips a missing point file and goes
// on, but stops here when it cannot tell.
inline constexpr char look_failed[] = "Unable to tell whether ";
inline constexpr char look_failed_end[] = " exists - aborted !";

// ---- Stop requests ---------------------------------------------------------------

inline constexpr char stopped_on_request[] = "Stopped on request - the next run goes on from here";

// Behind the message of a failed step whose boss file could not be put back.
inline constexpr char not_restored_suffix[] = " - Bossnode file NOT restored !";

}  // namespace messages
