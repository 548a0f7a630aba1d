// A save commits as one. Every file of the save is first written under its
// temporary name "<name>.new", and only then synced: each of a few, or the
// folder's file system once for many; then the commit record
// "save0/save.commit" is written and synced: from here on the save is
// committed. The record names each file on a line of its own with the size
// and checksum of its bytes, "<name> <size> <checksum>", and ends with the
// line "end <count> <checksum>" that says it is whole. Then each temporary is
// renamed over its file, the folder synced, the record removed and the
// folder synced again. A start that finds the record completes the renames
// (roll forward); one that finds temporaries without it removes them (roll
// back). Either way the folder never loads a mix of two saves.
//
// A roll forward places only what its record names: a temporary that is
// there must hold the bytes its line names, and a file whose temporary is
// gone counts as placed only when it holds them. A temporary changed after
// it was synced, or one lost in another way (removed, or a folder in its
// place that was cleared away), would otherwise put bytes of no save, or
// leave the earlier save's file among the new ones. Records of earlier
// builds name files alone, with or without the end line; for them every
// temporary is placed unchecked and one that is gone is taken as placed, as
// those builds took it.
//
// A record that cannot be trusted (damaged, or there but unreadable: the
// line gives the read's reason), or that names a file whose temporary is not
// the one it names, or whose temporary is gone and whose file is not the one
// it names, refuses the folder. Everything is checked before anything is
// renamed, so a refused folder is left byte for byte as it was, record
// included, and every start refuses it the same way until the operator has
// sorted the folder out and removed the record. A damaged record that an
// earlier build set aside as "save.commit.bad-N" refuses the folder likewise
// while it is there.
//
// Also here: keeping a file out of a save's way as "<path>.bad-N".
#pragma once

#include "base/qb_containers.h"
#include "base/qb_util.h"

static const char SAVE_COMMIT_NAME[] = "save.commit";
static const char SAVE_TEMP_SUFFIX[] = ".new";

// A file that could not be staged: its temporary's path and the errno.
struct SaveFailedFile {
    char* path;
    int code;
};

// A file's bytes handed to a save before any of them is written.
struct SaveAddedFile {
    char* name;
    u8* bytes;
    u64 n;
};

// A file a commit record names: its name inside the folder, and the size
// and checksum of the bytes staged for it (both 0 in a record of an earlier
// build, which names files alone).
struct SaveCommitFile {
    char* name;
    u64 size;
    u64 checksum;
};

// A save being written into a folder. Its files may be added on one thread
// (save_commit_add) and written, finished or abandoned on another; the
// structure is used by one thread at a time.
struct SaveCommit {
    const char* folder;
    // A copy of the lock that the save's owner holds on the folder (the
    // descriptor stays the owner's and outlives the commit), or one not
    // locked: the folder's name must still lead to that folder when the
    // record is written.
    UtilDirLock held;
    // Where the folder's name led when the record was due: set with
    // SAVE_COMMIT_FOLDER_MOVED.
    UtilDirPlaceResult moved;
    DynArray<SaveCommitFile> staged; // in the order staged
    DynArray<SaveFailedFile> failed; // in the order they were tried
    DynArray<SaveAddedFile> added;   // not written yet, in the order added
};

// held: the lock on folder, or one not locked when there is none to check
// the folder by.
void save_commit_init(SaveCommit* c, const char* folder, const UtilDirLock* held);
void save_commit_free(SaveCommit* c);
// Writes the bytes as the temporary of "<folder>/<name>", synced with the
// others by save_commit_finish; false when that failed, and then the file is
// listed in failed without a line: the save tells its failures together
// (save_man_save).
bool save_commit_stage(SaveCommit* c, const char* name, const u8* bytes, u64 n);
// Keeps a copy of the bytes as the file "<folder>/<name>", to be staged by
// save_commit_stage_added.
void save_commit_add(SaveCommit* c, const char* name, const u8* bytes, u64 n);
// Stages every added file in the order added (each is tried), and frees
// their copies; false when any was not staged.
bool save_commit_stage_added(SaveCommit* c);
// Removes every staged temporary: a save that fails before its record leaves
// the folder as it was.
void save_commit_abandon(SaveCommit* c);

enum SaveCommitResult : u8 {
    SAVE_COMMIT_DONE = 0,
    // The record could not be written: nothing changed (the temporaries are
    // removed).
    SAVE_COMMIT_NOT_COMMITTED = 1,
    // Committed, but a rename or the record's removal failed: the record
    // stays, and the next save or start completes it (save_commit_recover)
    // before anything else is written.
    SAVE_COMMIT_UNFINISHED = 2,
    // The folder's name led elsewhere than the held folder once the files
    // were staged or synced (renamed away, replaced or removed meanwhile): no
    // record was written, and nothing was removed, since a removal by name
    // could take another folder's files. The temporaries left in the held
    // folder are overwritten by its next save or removed by a start.
    SAVE_COMMIT_FOLDER_MOVED = 3,
};
// Syncs the staged files, checks that the folder is still the held one,
// writes the record and places every staged file.
SaveCommitResult save_commit_finish(SaveCommit* c);
// Whether the record was written: the save is the folder's, placed now or
// by the next save or start.
bool save_commit_committed(SaveCommitResult result);

enum SaveRecoverResult : u8 {
    SAVE_RECOVER_CLEAN = 0, // nothing was interrupted
    SAVE_RECOVER_ROLLED_FORWARD = 1,
    SAVE_RECOVER_ROLLED_BACK = 2,
    // The folder may hold a mix and must not be loaded or saved over. The
    // record is damaged (or one an earlier build set aside is there), or it
    // names a file whose temporary does not hold the bytes it names, or whose
    // temporary is gone and which does not hold them: nothing of the folder
    // was changed. Or a rename failed: the files renamed before it stay
    // placed and the record stays, for a later start to complete.
    SAVE_RECOVER_FAILED = 3,
};
// At start, before anything of the folder is read: completes or undoes an
// interrupted save, with a line saying which; or refuses the folder, with a
// line saying what the operator must do.
SaveRecoverResult save_commit_recover(const char* folder);

// FNV-1a (64 bits) of the bytes: what a record's lines give its end line,
// and what each of its files' bytes give that file's line. These three, like
// save_commit_files_free, touch nothing but their arguments: any thread.
u64 save_commit_checksum(const u8* bytes, u64 n);

// The record's text for the files: a line "<name> <size> <checksum>" for
// each (the size in decimal, the checksum in 16 hex digits), then the end
// line. The caller frees it; n is its size.
char* save_commit_record_text(const DynArray<SaveCommitFile>* files, u64* n);

enum SaveRecordForm : u8 {
    SAVE_RECORD_SIZED = 0, // each name with its size and checksum
    // Names alone, as earlier builds wrote them: a file's temporary that is
    // gone cannot be told from one already placed.
    SAVE_RECORD_NAMES = 1,
};
// Parses a record's bytes into files (appended; the caller frees them with
// save_commit_files_free) and the form of its lines: null, or the reason the
// record cannot be trusted. A record mixing the two forms, or whose sizes or
// checksums are not spelt as this build writes them, is damaged. A record of
// names alone without its end line is one that older builds wrote, and is
// trusted only when its last name is the world file and no other line names
// it: those builds staged the world file last and named it once, so such a
// record is whole, and one cut anywhere before its end is not.
const char* save_commit_parse_record(const u8* bytes, u64 size, DynArray<SaveCommitFile>* files,
                                     SaveRecordForm* form);
// Frees every file's name and the array.
void save_commit_files_free(DynArray<SaveCommitFile>* files);
// Frees every name and the array.
void save_names_free(DynArray<char*>* names);

// Whether a name is one of the save files a commit may name: the world file
// or a region's chunk or content file.
bool save_is_file_name(const char* name);

// Renames the file or folder to "<path>.bad-N" with the first free N, beside
// it, and syncs the folder that holds it; the new name (the caller frees
// it), or null when that failed.
char* save_set_aside(const char* path);
// Syncs the folder that holds the path (the working directory for a bare
// name): its entries made durable.
bool save_sync_parent(const char* path);
// Keeps the file's bytes as "<path>.bad-N" (first free N) and leaves the file
// in place, for a save about to replace it; the copy's name (the caller
// frees it), or null when no copy could be made.
char* save_keep_copy(const char* path);
