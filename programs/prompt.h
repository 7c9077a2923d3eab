// The conveniences of the kiv program's interactive prompt, apart from the
// reading of lines (kiv.cpp): the history kept in a file across sessions,
// tab completion of names, and the display of the results of a line.
#ifndef KIV_PROMPT_H
#define KIV_PROMPT_H

extern "C" {
#include "kiv.h"
}

/* Loads the history file (KIV_HISTORY, or ~/.kiv_history; unless
** ignore_env, which keeps to the default file) and arranges for the history
** to be written back when the program exits.  Without readline the prompt
** keeps no history and this does nothing. */
void prompt_history_open(bool ignore_env);

/* Adds a line (or a statement of several lines) to the history. */
void prompt_history_add(const char *line);

/* Turns on tab completion of keywords, globals, fields and methods, looked
** up in L's global table. */
void prompt_completion_init(kiv_Thread *L);

/* A C function: shows its arguments, the results of a line, through the
** global print; tables come as a readable text, unless _PRETTY is false. */
int prompt_showresults(kiv_Thread *L);

#endif
