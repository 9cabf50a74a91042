// SPDX-License-Identifier: MIT
// The PAC runtime: the functions a proxy auto-config script may call, defined in JavaScript on
// top of the helper's natives. The helper runs this file in the script's global before the
// script, with a global `__pac` holding the natives (resolve, myIp, myIpEx, now, alert); it
// deletes `__pac` afterwards, so keep what you need in a closure, as below.
(function (pac) {
  'use strict';
  const define = (name, fn) =>
      Object.defineProperty(globalThis, name, {value: fn, writable: true, configurable: true});

  define('alert', function alert(message) {
    pac.alert(String(message));
  });

  // A first cut of the DNS and address functions; the full set lives here too.
  const isV4 = (a) => /^\d+\.\d+\.\d+\.\d+$/.test(a);
  define('dnsResolve', function dnsResolve(host) {
    const found = pac.resolve(String(host)).find(isV4);
    return found === undefined ? null : found;
  });
  define('dnsResolveEx', function dnsResolveEx(host) {
    return pac.resolve(String(host)).join(';');
  });
  define('isResolvable', function isResolvable(host) {
    return pac.resolve(String(host)).some(isV4);
  });
  define('myIpAddress', function myIpAddress() {
    return pac.myIp();
  });
  define('myIpAddressEx', function myIpAddressEx() {
    return pac.myIpEx();
  });
})(__pac);
