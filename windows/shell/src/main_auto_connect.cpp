// The main window's auto-connect commands: Set binds a Windows printer (or fax printer) to the selected
// device through the binding window and restarts the entry's watcher, Delete unbinds the selected device, and
// the list windows show the bindings with their own Delete. Entries are always taken by identity: a watcher
// is stopped before its own entry goes, whatever the list's order has become meanwhile.
#include <string>

#include "link/device_class.h"
#include "sharing/auto_share_windows.h"
#include "sharing/sharing_services.h"
#include "shell/forms.h"
#include "shell/main_form.h"

namespace {

AutoConnectList& ListOf(bool printer) {
    return printer ? ACPrinterList : ACFaxList;
}

}  // namespace

void TMainFm::Action_AConnectPrintSetExecute(vcl::TObject*) {
    SetAutoConnectBinding(true);
}

void TMainFm::Action_AConnectPrintDelExecute(vcl::TObject*) {
    DeleteAutoConnectBinding(true);
}

void TMainFm::AutoConnectPrinterList1Click(vcl::TObject*) {
    ShowAutoConnectList(true);
}

void TMainFm::AutoConnectFaxList1Click(vcl::TObject*) {
    ShowAutoConnectList(false);
}

void TMainFm::SBtn_AConnectPrintClick(vcl::TObject*) {
    PopupMenu_ForAutoConnectPrinter->Popup(Left() + SBtn_AConnectPrint->Left() + 8, Top() + 118);
    SBtn_AConnectPrint->Down = false;
}

void TMainFm::SetAutoConnectBinding(bool printer) {
    vcl::TTreeNode* node = UDSTreeView->Selected();
    const DeviceData* device = DeviceOf(node);
    const ServerData* server = device != nullptr ? ServerOf(node->Parent()) : nullptr;
    if (server == nullptr || AutoShareFm == nullptr) {
        return;
    }
    TAutoShareFm& window = *AutoShareFm;
    window.PrinterMode = printer;
    window.ServerIP = server->serverIP;
    window.ServerName = server->busName;
    window.ServerMAC = server->macText;
    window.DeviceType = device->devClass;
    window.DeviceManufacturer = device->manufacturer;
    window.DeviceProduct = device->product;
    window.DeviceVid = device->vid;
    window.DevicePid = device->pid;
    window.DeviceSNo = device->serial;
    window.RecommendedPrinter.clear();
    DeviceDriverInfo info;
    if ((WhatInterface(device->vid, device->pid, device->serial, true, &info) & USBCLASS_PRINTER) != 0) {
        window.RecommendedPrinter = printer ? info.PrinterName : info.FaxName;
    }
    AutoConnectList& list = ListOf(printer);
    AutoConnectIndex = -1;
    bAutoShareAdded = 0;
    // The node may be gone once the modal run has served the loop: nothing below reads it.
    if (window.ShowModal() != vcl::mrOk || AutoConnectIndex < 0 ||
        AutoConnectIndex >= static_cast<int>(list.size()) || bAutoShareAdded == 0) {
        return;
    }
    const AutoConnectPrinter* entry = list[static_cast<std::size_t>(AutoConnectIndex)].get();
    UDSTreeView->Repaint();
    {
        SavingNotice notice;
        // A rebound entry's old watcher watches the old printer: it ends before the new one starts.
        StopAutoConnectEntry(list, entry);
        const int index = IndexOfEntry(list, entry);
        if (index >= 0) {
            printer ? StartPrintThreads(false, index) : StartFaxThreads(false, index);
        }
    }
    SortAutoConnectList(list);
    Action_UDSClickExecute(nullptr);
}

void TMainFm::DeleteAutoConnectBinding(bool printer) {
    vcl::TTreeNode* node = UDSTreeView->Selected();
    const DeviceData* device = DeviceOf(node);
    const ServerData* server = device != nullptr ? ServerOf(node->Parent()) : nullptr;
    if (server == nullptr) {
        return;
    }
    // The entry is looked up now, not taken from the selection's last evaluation, which the list may have
    // outrun.
    AutoConnectList& list = ListOf(printer);
    std::string boundPrinter;
    AutoConnectIndex = FindAutoConnectEntry(server->macText, device->devKey, list, boundPrinter);
    if (AutoConnectIndex < 0) {
        return;
    }
    RemoveAutoConnectEntry(list, list[static_cast<std::size_t>(AutoConnectIndex)].get(), printer);
    UDSTreeView->Repaint();
    Action_UDSClickExecute(nullptr);
}

void TMainFm::ShowAutoConnectList(bool printer) {
    if (ShowAutoConnectDlg == nullptr) {
        return;
    }
    ShowAutoConnectDlg->PrinterMode = printer;
    ShowAutoConnectDlg->ShowModal();
    Action_UDSClickExecute(nullptr);
    UDSTreeView->Repaint();
}
