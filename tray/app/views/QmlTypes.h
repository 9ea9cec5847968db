// The C++ types the views use, declared to the QML module Kiv. The logic libraries stay free of
// Qt Qml, so the types are named here as foreign types; the module's type information then
// describes them, and qmllint and the QML compiler check every property and call the views make.
#pragma once

#include <QtQml/qqml.h>

#include "app/logic/AddRepoModel.h"
#include "app/logic/PopoverModel.h"
#include "app/logic/RepoRowModel.h"
#include "app/logic/SignInModel.h"
#include "app/logic/StartAtLogin.h"
#include "app/views/ViewActions.h"
#include "auth/AuthManager.h"
#include "sync/SyncEngine.h"

namespace kiv::tray::qml {

// Rows make their own model for the engine they show.
struct RepoRowModelType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::RepoRowModel)
  QML_NAMED_ELEMENT(RepoRowModel)
};

// A row model's list of pending changes.
struct PendingChangesModelType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::PendingChangesModel)
  QML_NAMED_ELEMENT(PendingChangesModel)
  QML_UNCREATABLE("made by its row model")
};

// Everything else comes from the shell. (moc reads these bodies unexpanded, so no macro.)
struct SyncEngineType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::SyncEngine)
  QML_NAMED_ELEMENT(SyncEngine)
  QML_UNCREATABLE("made by the application")
};

struct AuthManagerType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::AuthManager)
  QML_NAMED_ELEMENT(AuthManager)
  QML_UNCREATABLE("made by the application")
};

struct PopoverModelType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::PopoverModel)
  QML_NAMED_ELEMENT(PopoverModel)
  QML_UNCREATABLE("made by the application")
};

struct SignInModelType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::SignInModel)
  QML_NAMED_ELEMENT(SignInModel)
  QML_UNCREATABLE("made by the application")
};

struct AddRepoModelType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::AddRepoModel)
  QML_NAMED_ELEMENT(AddRepoModel)
  QML_UNCREATABLE("made by the application")
};

struct StartAtLoginType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::StartAtLogin)
  QML_NAMED_ELEMENT(StartAtLogin)
  QML_UNCREATABLE("made by the application")
};

struct PopoverActionsType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::PopoverActions)
  QML_NAMED_ELEMENT(PopoverActions)
  QML_UNCREATABLE("made by the application")
};

struct DesktopActionsType {
  Q_GADGET
  QML_FOREIGN(kiv::tray::DesktopActions)
  QML_NAMED_ELEMENT(DesktopActions)
  QML_UNCREATABLE("made by the application")
};

}  // namespace kiv::tray::qml
