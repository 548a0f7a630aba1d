// The save manager: writes the world to the save folder "save0" and reads it
// back (older versions too). Owned beside the World by the server model: the
// load runs once, on the main thread after world_init and before the model
// thread starts; saves are begun and collected on the model thread, or after
// it was joined, and written meanwhile by a thread of their own
// ("SaveWriterThread"), which touches nothing of the manager or the world.
#pragma once

#include "base/qb_util.h"
#include "save/qb_server_save_file.h"
#include "save/qb_server_save_region.h"

struct World;
struct ChunkGraph;
struct ProcgenMan;
struct MirboMan;
struct MobMan;
struct ObjMan;
struct ZoneMan;
struct WorldClock;
struct SaveWrite;

using SaveClockFn = f64 (*)();

// A save that fails as the one before it tells only its count of failed
// files, at most once in this long.
static const f64 SAVE_FAILURE_REPEAT_MS = 10000.0;
// How many failed files a failing save names one by one.
static const u64 SAVE_FAILURES_SHOWN = 8;
// A save's failure that no errno names: SAVE_FOLDER no longer led to the
// folder this run holds.
static const int SAVE_FAILING_FOLDER_MOVED = -1;
// A content file's payload as the folder holds it.
struct SaveContentPayload {
    u8* bytes; // null: not known
    u64 n;
};

struct SaveMan {
    World* world;
    ChunkGraph* chunk_graph;
    ProcgenMan* procgen;
    MirboMan* mirbo_man;
    MobMan* mob_man;
    ObjMan* obj_man;
    ZoneMan* zone_man;
    WorldClock* clock;
    // Set when the load refused the folder (save_man_load_saved_world):
    // nothing of this manager writes into it then, so that the old files stay
    // as they were.
    u8 saving_refused;
    // The advisory lock on SAVE_FOLDER that keeps a second server out of it:
    // taken by the load before it reads the world (or, when the folder is not
    // there yet, by the first save that finds it) and held until
    // save_man_free. Its folder is the one this run saves into: a save finds
    // it again under SAVE_FOLDER's name or writes nothing.
    UtilDirLock folder_lock;
    // Where the running world was loaded from (SAVE_FOLDER, or the older
    // single file's name); null for a new world.
    const char* loaded_from;
    // The ids loaded so far, per kind, while the load runs: a record with id
    // 0 or an id loaded before is dropped.
    SaveIdSet loaded_mirbo_ids;
    SaveIdSet loaded_mob_ids;
    SaveIdSet loaded_obj_ids;
    SaveIdSet loaded_zone_ids;
    // Files of the folder that loaded with dropped or lost records: each is
    // kept as "<path>.bad-N" before the first save that would replace it.
    DynArray<char*> damaged;
    // Chunk and content files of the folder that its world file does not
    // list (all of them when it has none), found at start: not loaded, and
    // each kept as "<path>.bad-N" before the first save that would replace
    // it.
    DynArray<char*> unlisted;
    // Chunk and content files of the folder that could not be used nor set
    // aside: no save of this run writes them, so each stays as it was (its
    // region, generated anew, stays unsaved).
    DynArray<char*> left_alone;
    // Each listed content file's payload as the folder holds it, by region
    // key (null until the first is known): loaded whole at start, or
    // written by a save that placed it. A save leaves alone the files it
    // would write with the same payload.
    SaveContentPayload* content_in_folder;
    // The payload and file images of every save, reused from save to save:
    // the chunk ones sized by the largest unsaved region.
    SaveBuffer chunk_payload;
    SaveBuffer chunk_file;
    SaveBuffer content_payload;
    SaveBuffer content_file;
    SaveBuffer world_payload;
    SaveBuffer world_file;
    // The clock of saves (time_now_ms; a test may install its own): the
    // server model's gaps between saves and a failing save's lines read it.
    SaveClockFn clock_ms;
    // Why the last save's first failed file could not be written (an errno;
    // 0 when it wrote every file; EWOULDBLOCK when another server held the
    // folder, SAVE_FAILING_FOLDER_MOVED when SAVE_FOLDER was not the held
    // folder), and when a line last told of a failure.
    int failing_code;
    f64 failure_told_ms;
    // The save being written, until its result is collected; null otherwise.
    SaveWrite* writing;
};

// The manager of the world's save, wired to its generator, store and
// managers; the world (initialised, not loaded) outlives it.
void save_man_init(SaveMan* sm, World* world);
// Waits for a save being written (its result applied as by
// save_man_save_wait) before freeing; lets the folder's lock go last.
void save_man_free(SaveMan* sm);
// Takes the folder's lock unless it is held already: false only when another
// server holds it (nothing is printed: the caller tells what that means). A
// folder that is not there, or one that cannot be locked (with a line, once),
// is used without it. The load, then the model thread.
bool save_man_hold_folder(SaveMan* sm);
// The load's sets of the ids it has seen, freed once the load is done.
void save_man_free_loaded_ids(SaveMan* sm);
enum SaveLoadOutcome : u8 {
    // The saved world, or none to load (the generator unseeded): this run
    // may save into the folder.
    SAVE_LOAD_SERVED = 0,
    // The folder must not be served: nothing of it was loaded, nothing was
    // removed or renamed in it beyond what an interrupted committed save
    // needed, and saving is refused. A line said why and what the operator
    // must do; the owner does not start.
    SAVE_LOAD_REFUSED = 1,
};
// The saved world, when "save0" holds a usable one (or the older single file
// of the working directory does): every manager filled, the generator seeded
// and the terrain loaded. The folder's lock is taken first. An interrupted
// save is completed or undone (qb_server_save_commit), and the temporaries of
// interrupted single writes removed, only once the folder is known to be
// served. Files of a version newer than this build writes are unusable; only
// "no such file" means missing, and a file that is there but cannot be read
// (permission denied, a folder, an I/O error) is unusable, its line giving
// the reason. The folder's chunk and content files that its world file does
// not list are named in one line and noted in unlisted. Leaves the generator
// unseeded otherwise, an unusable (but readable) world file's folder set
// aside as "save0.bad-N" and a new empty one held in its place; when "save0"
// is a link, the folder it leads to is set aside beside itself (its own
// parent, so on its own volume) and the new one made under its name, so
// that the link leads to it.
// SAVE_LOAD_REFUSED when another server holds the folder, the world file (or
// the single file) is there but cannot be read, an unusable folder could not
// be set aside or replaced, the interrupted save could not be sorted out, or
// a damaged commit record is kept in the folder.
SaveLoadOutcome save_man_load_saved_world(SaveMan* sm);
// A region's content file payload: both blocks checked before either is
// read, then the mobs and (from pair 4.2) the objects loaded, those whose
// position cannot exist or whose id is 0 or was loaded before dropped and a
// full bucket's losses counted, with lines naming the file for what was
// dropped or lost (the file is then kept before a save replaces it). A mob
// block of the count 0 alone loads no mob bucket. Null, or the reason the
// payload cannot be used (nothing is loaded then).
const char* save_man_load_content(SaveMan* sm, RegionKey key, const char* name, const u8* payload, u64 n);
// Fills the managers (initialised before) from the saved world. Of the
// regions a world file of the current version lists, only the start area
// and those the world works on (world_mark_active_regions) are read at once;
// the others stay on disk until asked for. When there is none that can be
// used, a new world: the start area of seed 0, all of it
// flagged for saving. A world without mirbos gets its first one, of kind 18;
// then every mirbo is idle and looks for work, and every mob of a bucket is
// idle. A refused folder (save_man_load_saved_world) makes no world: the
// managers stay empty.
SaveLoadOutcome save_man_load(SaveMan* sm);
// Notes the payload of the region's content file as the folder holds it
// (copied): one that loaded whole, or that a save placed.
void save_man_note_content_in_folder(SaveMan* sm, RegionKey key, const u8* payload, u64 n);
// Forgets what the folder holds of the region's content file, so that the
// next save writes it.
void save_man_forget_content_in_folder(SaveMan* sm, RegionKey key);
// Whether the folder holds the region's content file with this payload, as
// far as this run knows.
bool save_man_content_in_folder_is(const SaveMan* sm, RegionKey key, const u8* payload, u64 n);
// A region read back (save_region_read) put into the world: the file's
// lines as a load gives them (an unusable file, an unreadable one too, is
// set aside, or else left alone by every save, and the region comes back
// unedited; one that lost records is kept before the next save replaces
// it), then its sectors installed (chunk_graph_install_region)
// unless they would pass CHUNK_GRAPH_MAX_SECTORS (its records are then
// reported skipped, and a region on disk stays there). The blocks it did
// not install stay the caller's (sectors.count tells). Model thread, or the
// load.
void save_man_install_region(SaveMan* sm, RegionReadback* rb);
// Reads the region back on the calling thread, with the world's generator
// and scratch memory, and installs it: the store's region_reader, which
// save_man_init sets.
void save_man_read_region_now(SaveMan* sm, RegionKey key);
// Writes the chunk files of the regions flagged unsaved, a content file per
// region with a mob or object bucket (or a held or flying entity) unless
// the folder holds it with the same payload, and the world file, which
// lists every content file, into "save0", committed as one; false when any
// file was not written, and then the folder is left as it was and every
// region that was unsaved stays so. A line names each of the first
// SAVE_FAILURES_SHOWN files that failed (its temporary) and the reason, and
// one more counts the others with their reason ("various reasons" when they
// differ); a save whose first failed file fails for the same reason as the
// last save's did prints instead one line with its count, and nothing within
// SAVE_FAILURE_REPEAT_MS of the last such line. A folder that another server
// holds is not written (save_man_hold_folder), with a line under the same
// repeat rule. Nor is a "save0" that is no longer the held folder (renamed
// away, replaced or removed: see save_man_save_begin), with its line under
// the same rule; every region that was unsaved stays so, and once the
// folder is back the next save writes all that it misses.
// Waits for a save being written first, and then for its own: the load's
// and the tests' form. Model thread, or after it was joined.
bool save_man_save(SaveMan* sm);

enum SaveOutcome : u8 {
    SAVE_OUTCOME_NONE = 0, // no save is being written
    SAVE_OUTCOME_WRITING = 1,
    SAVE_OUTCOME_SAVED = 2,  // committed (save_man_save's true)
    SAVE_OUTCOME_FAILED = 3, // the folder as it was (save_man_save's false)
};
// The save of save_man_save in two halves, for a model that goes on
// meanwhile. The begin takes and packs every payload at once, and hands the
// files to the writer thread: SAVE_OUTCOME_WRITING, also when a save was
// being written already (nothing new is begun then); SAVE_OUTCOME_FAILED,
// with its line, when the load refused the folder, another server holds it,
// "save0" is not the held folder or an earlier save could not be completed.
// Nothing is written before "save0" is known to be the held folder, and the
// writer checks it again before the commit record: a folder moved while the
// files are written gets no record, so the save fails, committed nowhere.
// Until the result is collected every region the save writes stays unsaved
// and the folder's content files count as before.
SaveOutcome save_man_save_begin(SaveMan* sm);
// The result of the save being written once the writer is done (its lines
// printed, its flags cleared, the folder's content noted as by
// save_man_save), SAVE_OUTCOME_WRITING while it is not, SAVE_OUTCOME_NONE
// when no save is being written. A region flagged unsaved again after the
// begin stays unsaved.
SaveOutcome save_man_save_poll(SaveMan* sm);
// As save_man_save_poll, but waits for the writer.
SaveOutcome save_man_save_wait(SaveMan* sm);
// The next save that fails tells why as the first failing save does (each
// failed file up to SAVE_FAILURES_SHOWN and the count of the others, or the
// folder's line), whatever the saves before it told: for a save whose lines
// are the last its reader gets (a stop's), where a count line up to
// SAVE_FAILURE_REPEAT_MS old must not be the only reason. Model thread, or
// after it was joined.
void save_man_tell_next_failure(SaveMan* sm);
// Whether a save is being written (begun and not collected).
bool save_man_saving(const SaveMan* sm);
