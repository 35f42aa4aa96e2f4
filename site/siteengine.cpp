#include "siteengine.h"

namespace site {

std::unique_ptr<SiteEngine> MakeEngine(const SiteAddress& address) {
    switch (address.engine) {
        case SiteAddress::Engine::PostgreSQL:
            return MakePostgresEngine();
        case SiteAddress::Engine::SQLite:
            break;
    }
    return MakeSqliteEngine();
}

}  // namespace site
