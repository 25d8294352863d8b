// The file store's SQLite VFS: SQLite's exclusive unix VFS (the data file is
// this process's alone), with the writes of the write-ahead log gathered.
//
// SQLite writes each page of a commit to the log in two writes (the frame's
// header, then the page), each a system call. Here the consecutive writes of
// a commit are kept together and go to the file in a few large writes (of
// up to 64 KiB, the most the unix VFS takes at once) once the commit's last
// frame is in: before the commit returns, and so before any
// reply, and before any other connection can see the frames. Anything else
// done with the log file (a read, a sync, its size) writes what is kept
// first.
#pragma once

namespace zrs {

// The VFS's name for sqlite3_open_v2; registered on the first call.
const char* LogGatheringVfs();

}  // namespace zrs
