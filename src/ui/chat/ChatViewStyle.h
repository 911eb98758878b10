#pragma once

#include "ui/kit/Theme.h"

#include <QMargins>
#include <QPointF>

// The chat screen's measures: its header, its conversation and its composer.
struct ChatViewStyle
{
    // Header
    QMargins headerPadding{22, 13, 22, 13};
    int headerSpacing = Space::l;
    qreal headerTile = 38;
    TextStyle modelName{Type::lead + 1, Type::semibold};
    TextStyle localRun{Type::caption, Type::regular};
    qreal localRunOpacity = 0.7;
    qreal headerFill = 0.3;
    qreal trashSize = 29;
    // Conversation
    QMargins conversationPadding{30, 26, 30, 26};
    int messageSpacing = 18;
    int scrollDuration = 150;
    int followSlack = 24;         // this close to the end still counts as at the end
    int frameInterval = 16;       // streamed text is shown at most once per frame
    int messagesAtOpen = 60;      // a long conversation opens on its last messages…
    int earlierStep = 100;        // …and shows this many more at each "Afficher les messages précédents"
    // Composer
    QMargins composerPadding{22, 10, 22, 16};
    int composerSpacing = Space::m;
    QMargins barPadding{8, 7, 8, 7};
    int barSpacing = 9;
    qreal barRadius = 17;
    qreal barFill = 0.82;
    qreal barBorderOpacity = 0.08;
    qreal barShadowOpacity = 0.08;
    qreal barShadowRadius = 12;
    QPointF barShadowOffset{0, 6};
    qreal roundButton = 30;
    qreal settingsButton = 18; // the dictation settings beside the mic
    QMargins noticePadding{11, 8, 11, 8};
    qreal noticeRadius = 10;
    TextStyle notice{Type::callout, Type::regular};
};
