// The host bridge: how the page reaches the backend's commands. In the desktop window the web
// view offers a script message handler named "lockwell" whose postMessage answers a promise; in
// a browser (`lockwell serve`) commands are POST /ipc/{command} on this origin with the
// per-launch token from the URL fragment.

import { endBusy, startBusy, toast } from "./feedback.js";
import { errorText } from "./format.js";

export const bridge = (() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.lockwell;
  if (native) {
    return { kind: "webview", invoke: (cmd, args) => native.postMessage({ cmd, args: args || {} }) };
  }
  let token = sessionStorage.getItem("lockwell-token") || "";
  if (location.hash.length > 1) {
    token = decodeURIComponent(location.hash.slice(1));
    sessionStorage.setItem("lockwell-token", token);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return {
    kind: "browser",
    async invoke(cmd, args) {
      const res = await fetch("/ipc/" + encodeURIComponent(cmd), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Lockwell-Token": token },
        body: JSON.stringify(args || {}),
      });
      const text = await res.text();
      if (!res.ok) throw text || `The app answered ${res.status}.`;
      return text === "" ? null : JSON.parse(text);
    },
  };
})();

// A command without any feedback: only the silent update checks and the host services use it.
export function invoke(cmd, args) {
  return bridge.invoke(cmd, args || {});
}

const BUSY_LABELS = {
  status: "Checking this Mac…",
  install_update: "Downloading and verifying…",
  restart_app: "Restarting…",
  setup: "Creating your key…",
  reset: "Releasing this account…",
  list_projects: "Loading projects…",
  project_detail: "Decrypting…",
  create_project: "Creating project…",
  set_key: "Encrypting…",
  delete_key: "Removing…",
  import_env: "Encrypting and uploading…",
  export_env: "Writing .env…",
  add_member: "Re-encrypting to include them…",
  remove_member: "Re-encrypting without them…",
  list_teams: "Loading teams…",
  team_members: "Loading team…",
  update_team: "Saving…",
  invite_to_team: "Sending invitation…",
  set_member_permissions: "Updating permissions…",
  revoke_invite: "Withdrawing invitation…",
  set_my_name: "Saving your name…",
  reset_account: "Generating a new key…",
  delete_account: "Deleting everything…",
  account_deletion_preview: "Checking what goes with it…",
  leave_project: "Leaving the project…",
  leave_team: "Leaving the team…",
  list_invitations: null,
  accept_invitation: "Joining…",
  decline_invitation: "Declining…",
  my_fingerprint: null,
};

// The only way screens reach the backend: the progress bar, the busy label and the error
// toast come with it. `label` undefined means "the command's own label"; null means "bar only".
export async function call(cmd, args, label) {
  const text = label !== undefined ? label : (cmd in BUSY_LABELS ? BUSY_LABELS[cmd] : "Working…");
  startBusy(text);
  try {
    return await invoke(cmd, args);
  } catch (err) {
    toast(errorText(err), true);
    throw err;
  } finally {
    endBusy();
  }
}
