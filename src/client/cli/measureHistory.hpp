// `brontavel-measure history FILE ...`: what a --history database says over its runs.
#pragma once

// argv[0] is "history". Status 0, 1 when --below's condition holds, 2 for a bad command line
// or a file that is no history.
int historyMain(int argc, char** argv);
