#pragma once

#include "catalogue/DownloadManager.h"
#include "catalogue/GgufFile.h"
#include "catalogue/RemoteModel.h"

#include <QCoroTask>

// Why a Hub request gave no result. The description is the French sentence shown.
struct HFError
{
    enum class Kind { Http, Decoding, Transport };

    Kind kind = Kind::Http;
    int status = 0;   // Http
    QString text;     // Decoding: where the JSON went wrong; Transport: the network's reason

    static HFError http(int status) { return {Kind::Http, status, {}}; }
    static HFError decoding(const QString &text) { return {Kind::Decoding, 0, text}; }
    static HFError transport(const QString &text) { return {Kind::Transport, 0, text}; }

    QString description() const;
    friend bool operator==(const HFError &, const HFError &) = default;
};

template<typename T>
struct HubResult
{
    std::optional<T> value;
    std::optional<HFError> error;
};

// The public JSON API of the Hugging Face Hub. Stateless; no credential is ever sent.
namespace HuggingFaceClient {

// https://huggingface.co, or HF_ENDPOINT when set (mirrors, and the fake Hub in tests).
QString baseURL();
QUrl api();
const QStringList &curatedIDs();

// A listing or detail body larger than this fails with HFError::decoding.
inline constexpr qint64 maxBodyBytes = 16 * 1024 * 1024;

QUrl searchURL(const QString &query, int limit);
QUrl detailURL(const QString &id);

// A request whose `cancellation` fires is aborted at once (a newer search replaces it).
QCoro::Task<HubResult<QList<RemoteModel>>> search(QString query, int limit = 20,
                                                  std::shared_ptr<DownloadCancellation> cancellation = {});
QCoro::Task<HubResult<RemoteModel>> detail(QString id, std::shared_ptr<DownloadCancellation> cancellation = {});

// How much of a GGUF file is read for its metadata: the model's own keys come before the
// tokenizer's vocabulary, within the first few kilobytes of every common model.
inline constexpr qint64 headBytes = 256 * 1024;
// The model's shape from the first `headBytes` of the GGUF file at `url` (one Range
// request; a server that sends the whole file is cut off there). Neither value nor error
// when those bytes do not hold it.
QCoro::Task<HubResult<GgufFile::Shape>> ggufShape(QUrl url, std::shared_ptr<DownloadCancellation> cancellation = {});

} // namespace HuggingFaceClient
