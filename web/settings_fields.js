// What the settings form edits: the APIs that store it, which API member
// each advanced field is, and which fields are checked for which request.

export const kConfApi = 'NIVO.Core.Notification.Mail.Conf';
export const kMailApi = 'NIVO.Core.Notification.Mail';
export const kTransportApi = 'NIVO.Core.Notification.Mail.Transport';
export const kTransportChanged = 4602;

// Transport settings shown as text fields: form key -> API member. A member
// the device does not serve (an older delivery module) has no field.
export const kTransportText = {
  heloName: 'smtp_helo_name',
  connectTimeout: 'smtp_connect_timeout',
  sendTimeout: 'smtp_timeout',
  dataTimeout: 'smtp_data_timeout',
  smtpIdle: 'notify_smtp_idle',
  retryFirst: 'notify_retry_first',
  retryMax: 'notify_retry_max',
  giveUp: 'notify_give_up',
  limit: 'notify_limit',
  limitWindow: 'notify_limit_window',
  keep: 'notify_keep',
  backupServer: 'smtp_backup_server',
  backupPort: 'smtp_backup_port',
};
// Of those, the members that are text; the others are whole numbers.
export const kTransportTextMembers = ['smtp_helo_name', 'smtp_backup_server'];
export const kTransportFields = Object.keys(kTransportText);

// Fields with a rule, in page order (the first fault gets the focus).
export const kChecked = [
  'server',
  'port',
  'authUser',
  'authPass',
  'mail1',
  'mail2',
  'subjectPrefix',
  'senderName',
  'senderMail',
  ...kTransportFields,
];
export const ruleOf = {
  authUser: 'user',
  authPass: 'pass'
};
export const kTestFields = [
  'server', 'port', 'mail1', 'mail2', 'subjectPrefix', 'authUser', 'authPass'
];
export const kMailFields = kTestFields.concat(['senderName', 'senderMail']);
