#pragma once

#include <QString>

#include "batch/scheduler.h"

namespace batch {

// What a batch run shows as it goes: its windows on a screen, its console lines without one.
// The run calls these on its own thread, in the order things happen; the job calls of RunView
// come after the run has counted them. `row` is the job's row of `readers`, from 0.
class RunDisplay : public RunView {
  public:
    // The site cannot be used; no reader was contacted. `site` is the path or the URL as the
    // user knows it, `why` the reason in the words of the error line.
    virtual void SiteUnusable(const QString& site, const QString& why) = 0;
    // Another run holds the site file.
    virtual void SiteBusy(const QString& site, const QString& holder) = 0;
    // An error escaped the start of the run; no job met it.
    virtual void StartFailed(const QString& message) = 0;
    // A run of several readers at once is about to start its `readers` rows.
    virtual void RunBegins(int readers) = 0;
    // How far a run of several readers at once is: `done` of `readers` rows, `atWork` at work.
    virtual void RunAdvanced(int done, int readers, int atWork) = 0;
    // Something worth knowing about the run that changes nothing of it: `kind` "note" or
    // "warning", the text after it ("run history: ...").
    virtual void RunRemark(const char* kind, const QString& text) = 0;
    // The run's totals, "3 readers, 2 done, 1 stopped, ...".
    virtual void RunTotals(const QString& totals) = 0;
    // The run is over, with the error that ended it, if one did (none after SiteUnusable,
    // SiteBusy or an interruption before the start).
    virtual void RunEnded(const QString* error) = 0;
};

// "Harvesting: 37 of 200 readers done, 16 at work": how far a run of several readers is.
QString RunStatusText(const QString& verb, const QString& done, const QString& readers,
                      const QString& atWork);

}  // namespace batch
