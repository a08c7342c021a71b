// The stored stays of parked cars: the rows of visits and visit_moments, their pictures below the media
// folder, one stay with its story, lists of stays, deleting a stay and removing old ones.
//
// On disk: each row holds the media paths of its pictures, relative to the media folder, always
// "visits/<camera>/<YYYY-MM-DD of stopped_at>/<stay id>-<name>.jpg". A picture is written under a
// temporary name and renamed, then its path is written to the row; a crash between the two leaves a file
// no row names, never a row naming half a file. Deleting removes the files first, then the moment rows,
// then the stay row. Each statement stands alone: the watcher, the close-ups and web requests write at
// the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "visits/services.h"
#include "visits/visit.h"

namespace wv {

class VisitWatcher;

// The columns scanVisit reads, in its order.
inline constexpr std::string_view kVisitCols =
    "id,camera,area,box,color,sub,arrived_at,stopped_at,departed_at,event_id,picture,closeup,plate,people,got_out,"
    "got_in,state,data";

// Reads one visits row of kVisitCols: box and data from their JSON (a failure leaves the box none and data
// empty), the picture flags from their paths.
Result<Visit> scanVisit(const Rows& rows);

// Inserts the stay as active, not departed, without event; gives its id.
Result<int64_t> insertVisit(const VisitServices& s, const Visit& v);
// Inserts the moment; gives its id, or 0 after logging a failure.
int64_t insertMoment(const VisitServices& s, const VisitMoment& m);

// The stay, or the database's "no row" error; with moments also its story: the stored moments and the
// person events from 10 s before it stopped to 10 s after it left (or after now while it stands), at most
// 50, sorted by time with stored moments first among equals.
Result<Visit> GetVisit(const VisitServices& s, int64_t id, bool withMoments);

// Stays newest stop first: of the cameras (all when empty), only active ones when asked, stopped before
// `before` when it is above 0; limit 1..500, else 100.
Result<std::vector<Visit>> ListVisits(const VisitServices& s, const std::vector<std::string>& cameras,
                                      bool onlyActive, int64_t before, int limit);

// Removes the stay with its files, moments and event, and makes the watcher (when given) forget it.
void DeleteVisit(const VisitServices& s, VisitWatcher* watcher, int64_t id);

// Removes finished stays that stopped more than the storage setting eventDays ago; active ones stay.
void cleanVisits(const VisitServices& s);

// The media path (relative to the media folder) of a stay's picture: "visits/<camera>/<day>/<id>-<name>.jpg",
// each part checked; an error when the camera or name can't be a path part.
Result<std::string> visitMediaPath(std::string_view camera, int64_t stoppedAt, int64_t id, std::string_view name);

// Removes a stored picture path; used only when it is relative, below "visits/" and free of "..".
void removeVisitFile(const VisitServices& s, std::string_view rel);

}  // namespace wv
