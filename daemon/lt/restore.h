// Start-up: the torrents of the state folder back into the session, in their
// queue order, each reconciled with the disk first.
#pragma once

// `clean`: the previous daemon stopped cleanly. After a crash or a power cut
// the resume data of unfinished downloads may claim pieces that never reached
// the disk, so those are checked piece by piece instead.
void restore_torrents(bool clean);
