#pragma once

#include <QString>
#include <QStringList>

// "Serveur local": how Nimbrel lends its models to the other applications of this computer,
// kept in settings.ini (group "localApi") so that a script can set it. The key lives there too:
// the file is readable by its owner only, as it is for the pairing codes.
struct LocalApiSettings
{
    static constexpr int defaultPort = 8470;

    bool enabled = false;                // "Permettre aux applications de cet ordinateur d'utiliser vos modèles"
    int port = defaultPort;
    bool network = false;                // "Accessible depuis le réseau local": listens on every address
    bool allowModelSwitch = true;        // "Les applications peuvent changer de modèle"
    int unloadAfterMinutes = 15;         // "Décharger après": a model the API loaded for itself
    QStringList origins;                 // web origins allowed to call it (CORS); none by default
    // The one address --listen named, for this run only; empty: as `network` says.
    QString bindAddress = {};

    // "127.0.0.1", "0.0.0.0", or the address --listen named.
    QString listenHost() const;
    // "http://127.0.0.1:8470/v1": what a client on this computer is given.
    QString baseUrl() const;

    friend bool operator==(const LocalApiSettings &, const LocalApiSettings &) = default;
};

namespace ApiSettings {

LocalApiSettings load();
void save(const LocalApiSettings &settings);

// The key clients present; made at first use and kept until "Nouvelle clé".
QString key();
QString renewKey();
// A fresh key: "nmb-" and 32 random bytes in unpadded base64url.
QString generateKey();

// "ADDR:PORT" of --listen → the settings it means ("0.0.0.0:8470" opens it to the network);
// false when malformed.
bool applyListen(const QString &listen, LocalApiSettings *settings);

} // namespace ApiSettings
