-- The demo source database: a few tables of every family the program lists.
-- Run on the source server; the destination gets an empty orv_db.
SET NAMES utf8mb4;
DROP DATABASE IF EXISTS orv_db;
CREATE DATABASE orv_db CHARACTER SET tis620;
USE orv_db;

-- Set 1: monthly visit documents and tables of no listed prefix.
CREATE TABLE `orv_2024_01` (
  `year_month_id` int(11) NOT NULL, `year_en` varchar(4) DEFAULT NULL, `month` varchar(2) DEFAULT NULL,
  `hn` varchar(12) DEFAULT NULL, `vn` varchar(25) DEFAULT NULL, `spclty` varchar(5) DEFAULT NULL,
  `count_page` int(5) DEFAULT NULL, `image` longblob DEFAULT NULL, `pdf` longblob DEFAULT NULL,
  PRIMARY KEY (`year_month_id`), KEY `vn` (`vn`,`spclty`,`hn`), KEY `hn` (`hn`)
) ENGINE=MyISAM DEFAULT CHARSET=tis620;
CREATE TABLE `orv_2024_02` LIKE `orv_2024_01`;
INSERT INTO `orv_2024_01` (year_month_id, year_en, month, hn, vn, spclty, count_page) VALUES
  (1, '2024', '01', '000000101', '670101000001', '01', 1),
  (2, '2024', '01', '000000102', '670101000002', '02', 2),
  (3, '2024', '01', '000000103', '670102000001', '01', 1);
INSERT INTO `orv_2024_02` (year_month_id, year_en, month, hn, vn, spclty, count_page) VALUES
  (1, '2024', '02', '000000101', '670201000001', '01', 3);
CREATE TABLE `clinic_note` (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, note varchar(200)) DEFAULT CHARSET=tis620;
INSERT INTO `clinic_note` (note) VALUES ('ตรวจทั่วไป'), ('นัดติดตามผล');

-- Set 2: per-patient documents.
CREATE TABLE `orv_hn_data` (
  `hn_data_id` int(11) NOT NULL, `year_en` varchar(4) DEFAULT NULL, `hn` varchar(12) DEFAULT NULL,
  `date_regis` date DEFAULT NULL, `birthday` date DEFAULT NULL, `count_page` int(5) DEFAULT NULL,
  `image` longblob, `pdf` longblob, `spclty` varchar(5) DEFAULT NULL,
  PRIMARY KEY (`hn_data_id`), KEY `hn` (`hn`)
) ENGINE=MyISAM DEFAULT CHARSET=tis620;
CREATE TABLE `orv_hn_2567` LIKE `orv_hn_data`;
INSERT INTO `orv_hn_data` (hn_data_id, year_en, hn, date_regis, birthday, count_page) VALUES
  (1, '2024', '000000101', '2024-01-05', '1960-04-01', 2),
  (2, '2024', '000000102', '2024-01-06', '1975-11-30', 1);

-- Set 3: master data, the register, the counters and the backup log.
CREATE TABLE `orv_visit_opd` (
  `visit_opd_id` int(11) NOT NULL, `vn` varchar(25), `hn` varchar(12), `spclty` varchar(5), `vstdate` date,
  `staff` varchar(50), `year` varchar(4), `month` varchar(2), `scan_date` datetime, `count_page` int,
  `last_update` datetime, `table_name` varchar(50), `computer` varchar(100), PRIMARY KEY (`visit_opd_id`)
) DEFAULT CHARSET=tis620;
INSERT INTO `orv_visit_opd` VALUES
  (1, '670101000001', '000000101', '01', '2024-01-01', 'scan1', '2024', '01', '2024-01-01 09:00:00', 1, '2024-01-01 09:00:00', 'orv_2024_01', 'pc1'),
  (2, '670101000002', '000000102', '02', '2024-01-01', 'scan1', '2024', '01', '2024-01-01 09:10:00', 2, '2024-01-01 09:10:00', 'orv_2024_01', 'pc1'),
  (3, '670102000001', '000000103', '01', '2024-01-02', 'scan2', '2024', '01', '2024-01-02 10:00:00', 1, '2024-01-02 10:00:00', 'orv_2024_01', 'pc2'),
  (4, '670201000001', '000000101', '01', '2024-02-01', 'scan1', '2024', '02', '2024-02-01 08:30:00', 3, '2024-02-01 08:30:00', 'orv_2024_02', 'pc1');
CREATE TABLE `orv_patient` (hn varchar(12) NOT NULL PRIMARY KEY, pname varchar(100)) DEFAULT CHARSET=tis620;
INSERT INTO `orv_patient` VALUES ('000000101', 'นาย ทดสอบ หนึ่ง'), ('000000102', 'นาง ทดสอบ สอง'), ('000000103', 'ด.ช. ทดสอบ สาม');
CREATE TABLE `doctor` (code varchar(10) NOT NULL PRIMARY KEY, name varchar(100)) DEFAULT CHARSET=tis620;
INSERT INTO `doctor` VALUES ('D01', 'พญ. ตัวอย่าง');
CREATE TABLE `serial` (`name` varchar(50) NOT NULL PRIMARY KEY, `serial_no` int(11) DEFAULT NULL);
INSERT INTO `serial` VALUES ('visit_opd_id', 4);
CREATE TABLE `system_backup_log` (
  `backup_log_id` int(11) NOT NULL PRIMARY KEY, `backup_datetime` datetime, `backup_computer` varchar(150),
  `backup_filename` varchar(250)
) DEFAULT CHARSET=tis620;

-- Set 4: in-patient documents (and one of the three generic ipd tables).
CREATE TABLE `orv_ipd_2024_01` (
  `year_month_id` int(11) NOT NULL PRIMARY KEY, `year_en` varchar(4), `month` varchar(2), `hn` varchar(12),
  `an` varchar(12), `category_id` int, `spclty` varchar(5), `count_page` int, `image` longblob, `pdf` longblob
) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `orv_ipd_2024_01` (year_month_id, year_en, month, hn, an, category_id, spclty, count_page) VALUES
  (1, '2024', '01', '000000101', '670000001', 1, '01', 1);
CREATE TABLE `orv_ipd_category` (category_id int NOT NULL PRIMARY KEY, name varchar(100)) DEFAULT CHARSET=tis620;
INSERT INTO `orv_ipd_category` VALUES (1, 'ใบรับรองแพทย์');
ANALYZE TABLE `orv_2024_01`, `orv_2024_02`, `clinic_note`, `orv_hn_data`, `orv_visit_opd`, `orv_patient`, `doctor`,
  `serial`, `orv_ipd_2024_01`, `orv_ipd_category`;
