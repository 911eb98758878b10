#pragma once

#include <QString>

// A download refused by the server: an HTTP status outside 200–299.
struct AppError
{
    int status = 0;

    static AppError httpStatus(int code) { return AppError{code}; }

    // The French sentence shown to the user.
    QString description() const;

    friend bool operator==(const AppError &, const AppError &) = default;
};
