// Where the shell wires the add-repo flow to the running coordinator: the flow itself knows
// nothing of the coordinator, and the coordinator nothing of the flow.
#pragma once

#include <QObject>
#include <memory>

#include "app/logic/AddRepoModel.h"
#include "bindings/Bookmarks.h"
#include "sync/SyncCoordinator.h"

namespace kiv::tray {

// A fresh add-repo model: the coordinator's repo bridge, the repos it already syncs, the folder
// root ~/Kiv, and a completion that binds in the coordinator (if it still exists). The caller owns
// the model (or gives a parent).
AddRepoModel* makeAddRepoModel(SyncCoordinator& coordinator,
                               std::shared_ptr<const Bookmarks> bookmarks,
                               QObject* parent = nullptr);

}  // namespace kiv::tray
