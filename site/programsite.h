#pragma once

#include <QString>
#include <memory>
#include <stdexcept>

#include "site/siteaddress.h"
#include "site/sitedatabase.h"

namespace site {

// How a program reaches its site: what its command line names, read into an address, opened
// for what the program does with it, refused when it was moved, and every refusal told in the
// one error line "site database SITE: WHY".

// logs.mdb beside the running program: the site of a program that is given none.
QString DefaultSitePath();

// A site a program cannot use. Its text is the error line, "site database SITE: WHY"; a
// program that words the line otherwise takes its parts.
class ProgramSiteError : public std::runtime_error {
  public:
    ProgramSiteError(const QString& shown, const QString& why,
                     SiteTrouble trouble = SiteTrouble::Other);

    // How the line names the site: ShownSite's, or the text as given when it names no site (a
    // password in it left out).
    const QString& Shown() const { return shown_; }
    // What keeps the site from being used, in the words after its name ("does not exist",
    // "moved to TARGET on ... (sitedb copy)", the server's words on one line).
    const QString& Why() const { return why_; }
    // Address for a text that names no site, Moved for a site marked as moved, and OpenSite's
    // trouble for a site that cannot be opened.
    SiteTrouble Trouble() const { return trouble_; }

  private:
    QString shown_;
    QString why_;
    SiteTrouble trouble_;
};

// How a site file is named: as given, or by its absolute path, for a program that makes
// another directory its current one before it opens the site.
enum class SiteFileNamed { AsGiven, Absolute };

// Reads the site text a program is given: a file or a postgresql:// URL. Raises
// ProgramSiteError (SiteTrouble::Address) with SiteAddress::Parse's reason.
SiteAddress ReadProgramSite(const QString& text, SiteFileNamed named = SiteFileNamed::AsGiven);

// How messages name a site: its file as the address names it, or its URL, which holds no
// secret.
QString ShownSite(const SiteAddress& address);

// Whether a site marked as moved is opened: only sitedb opens one (to list it, copy it again or
// take the mark back); a program that served it would serve a site nobody reads any more.
enum class MovedSite { Refused, Opened };

// Opens the site for `purpose` (OpenSite's). Raises ProgramSiteError, named by ShownSite, with
// OpenSite's reason and trouble, or WhyMoved's words for a moved site that is refused.
std::unique_ptr<SiteDatabase> OpenProgramSite(const SiteAddress& address, SitePurpose purpose,
                                              MovedSite moved = MovedSite::Refused);
// The same for a site text, read as ReadProgramSite reads it.
std::unique_ptr<SiteDatabase> OpenProgramSite(const QString& text, SitePurpose purpose,
                                              MovedSite moved = MovedSite::Refused);

}  // namespace site
