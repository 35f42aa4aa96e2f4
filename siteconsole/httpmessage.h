#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <functional>

namespace siteconsole {

// A request as the console's logic sees it, with no socket behind it: the server fills one in
// and writes the response back, so that every page can be asked for in a test without one.
struct HttpRequest {
    QByteArray method = "GET";
    QString path;  // decoded: "/reader/10.0.0.5"
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QHostAddress remote;
    bool secure = false;  // came in over TLS

    // The first header of this name, whatever its case; empty when there is none.
    QByteArray Header(const QByteArray& name) const {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
        }
        return {};
    }
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // A body too large to hold at once (a CSV download), made piece by piece after `body`:
    // each call gives the next piece, and an empty piece ends it.
    std::function<QByteArray()> stream;

    void AddHeader(const QByteArray& name, const QByteArray& value) {
        headers.append({name, value});
    }
    QByteArray Header(const QByteArray& name) const {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
        }
        return {};
    }
};

}  // namespace siteconsole
